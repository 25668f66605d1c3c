// How the browser start rule reads the answer file's command line: which program file it
// names and the command line that program gets. The program is what a careful reading
// names and never a prefix or a planted decoy: a quoted value's quoted part; for an
// unquoted value, the longest prefix that ends at a blank (or the end) and names an
// existing program file; a bare name only from the system folders and PATH, never from
// the current folder or the installer's own folder. Pure text work over a file test, so
// that it is tested on every platform; BrowserStart.cpp gives it the system's answers.
#pragma once

#include <string>
#include <vector>

namespace postinstall {

// What the rule asks of the file system.
class ProgramFiles {
 public:
  // True when `path` names an existing file (not a folder).
  virtual bool IsFile(const std::string& path) const = 0;

 protected:
  ~ProgramFiles() = default;
};

struct BrowserCommand {
  std::string program;      // the program file that starts, a full path
  std::string commandLine;  // the command line it is given
};

// The value as the profile reader gives it: blanks and tabs around it dropped, then one
// pair of single or double quotes around the whole value removed. A value whose quote
// occurs inside as well ("C:\b.exe" "x") keeps its quotes: there they quote a part.
std::string UnquoteProfileValue(const std::string& raw);

// True for "X:\..." and "\\server\...": a path that does not depend on the current folder
// or drive.
bool IsAbsoluteProgramPath(const std::string& path);

// The folders a bare program name is looked for in, in order: `systemFolders`, then each
// entry of the PATH text that is an absolute path and none of `excluded` (the current
// folder and the installer's own folder; compared without letter case and trailing
// separators). Relative PATH entries (".", "bin") are left out: they name the current
// folder.
std::vector<std::string> ProgramSearchFolders(const std::vector<std::string>& systemFolders,
                                              const std::string& pathVariable,
                                              const std::vector<std::string>& excluded);

// Reads an unquoted value (UnquoteProfileValue); false when it names no program that may
// start. A program file is an existing file whose name ends in ".exe"; a bare name
// without an extension is looked for with ".exe" added.
bool ReadBrowserCommand(const std::string& value, const std::vector<std::string>& searchFolders,
                        const ProgramFiles& files, BrowserCommand& command);

}  // namespace postinstall
