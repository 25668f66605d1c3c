#include "postinstall/BrowserCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using postinstall::BrowserCommand;
using postinstall::ProgramFiles;
using postinstall::ProgramSearchFolders;
using postinstall::ReadBrowserCommand;
using postinstall::UnquoteProfileValue;

// A file system with the real programs and the decoys someone planted beside them.
class FakeFiles : public ProgramFiles {
 public:
  bool IsFile(const std::string& path) const override { return files_.count(path) != 0; }

 private:
  std::set<std::string> files_ = {
      "C:\\Program Files\\X\\browser.exe",
      "C:\\Program",      // a decoy without an extension where the blank cuts the path
      "C:\\Program.exe",  // and one that the system's own guess would add .exe to
      "C:\\Windows\\System32\\tool.exe",
      "C:\\Work\\tool.exe",  // the current folder
      "C:\\Work\\decoy.exe",
      "C:\\Downloads\\tool.exe",  // the installer's own folder
      "C:\\Downloads\\decoy.exe",
      "C:\\Apps\\app.exe",
      "C:\\Data\\readme.txt",
      "\\\\server\\share\\browser.exe",
  };
};

const std::vector<std::string>& Folders() {
  static const std::vector<std::string> folders =
      ProgramSearchFolders({"C:\\Windows\\System32", "C:\\Windows"},
                           ".;C:\\Downloads\\; \"C:\\Apps\\\" ;relative\\bin;;c:\\work;C:tool",
                           {"C:\\Work", "C:\\Downloads"});
  return folders;
}

TEST(ProgramSearchFolders, SystemFoldersThenAbsolutePathEntriesOutsideTheExcludedOnes) {
  EXPECT_EQ(Folders(),
            (std::vector<std::string>{"C:\\Windows\\System32", "C:\\Windows", "C:\\Apps\\"}));
}

TEST(UnquoteProfileValue, DropsBlanksAndQuotesAroundTheWholeValueOnly) {
  const struct {
    const char* raw;
    const char* value;
  } cases[] = {
      {"  NotStartCorvida\t", "NotStartCorvida"},
      {"'NotStartCorvida'", "NotStartCorvida"},
      {"\"NotStartCorvida\"", "NotStartCorvida"},
      {" 'C:\\a b\\x.exe' ", "C:\\a b\\x.exe"},
      {"\"C:\\a b\\x.exe\" \"--flag\"", "\"C:\\a b\\x.exe\" \"--flag\""},
      {"'C:\\a.exe\"", "'C:\\a.exe\""},
      {"\"", "\""},
      {"''", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteProfileValue(c.raw), c.value) << c.raw;
}

// value (as the answer file holds it), the program that starts ("" for none), its command
// line.
struct StartCase {
  const char* value;
  const char* program;
  const char* commandLine;
};

TEST(ReadBrowserCommand, StartsWhatTheValueNamesAndNeverAPrefixOrADecoy) {
  const StartCase cases[] = {
      // Unquoted with blanks: the longest prefix that is a program file, quoted for it.
      {"C:\\Program Files\\X\\browser.exe --flag", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\" --flag"},
      {"C:\\Program Files\\X\\browser.exe", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\""},
      {"C:\\Program Files\\X\\browser.exe  --a\t--b", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\"  --a\t--b"},
      // The real program missing: neither decoy at C:\Program starts.
      {"C:\\Program Files\\Y\\browser.exe --flag", "", ""},
      {"C:\\Program Files", "", ""},
      // Quoted: its quoted part, the value as the command line.
      {"\"C:\\Program Files\\X\\browser.exe\" --flag", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\" --flag"},
      {"\"C:\\Program Files\\X\\browser.exe\" \"--flag\"", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\" \"--flag\""},
      {"\"C:\\Program\" Files\\X\\browser.exe", "", ""},
      {"\"C:\\Program Files\\X\\browser.exe --flag", "", ""},
      // Quotes around the whole value are gone before the rule reads it.
      {"'C:\\Program Files\\X\\browser.exe'", "C:\\Program Files\\X\\browser.exe",
       "\"C:\\Program Files\\X\\browser.exe\""},
      // Bare names: system folders and absolute PATH entries only.
      {"tool.exe --x", "C:\\Windows\\System32\\tool.exe", "\"tool.exe\" --x"},
      {"tool --x", "C:\\Windows\\System32\\tool.exe", "\"tool\" --x"},
      {"\"tool\"", "C:\\Windows\\System32\\tool.exe", "\"tool\""},
      {"app.exe", "C:\\Apps\\app.exe", "\"app.exe\""},
      {"decoy.exe", "", ""},
      {"decoy", "", ""},
      // Relative paths name the current folder; other files are no programs.
      {".\\decoy.exe", "", ""},
      {"Downloads\\tool.exe", "", ""},
      {"C:tool.exe", "", ""},
      {"C:\\Data\\readme.txt", "", ""},
      {"\\\\server\\share\\browser.exe -x", "\\\\server\\share\\browser.exe",
       "\"\\\\server\\share\\browser.exe\" -x"},
      {"", "", ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.value);
    BrowserCommand command;
    const bool starts =
        ReadBrowserCommand(UnquoteProfileValue(c.value), Folders(), FakeFiles(), command);
    EXPECT_EQ(starts, c.program[0] != '\0');
    if (!starts) continue;
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.commandLine, c.commandLine);
  }
}

}  // namespace
