/*
 * Turns a text value naming a program, with or without arguments, into the program file to start
 * and the command line to pass it. The value goes through UnquoteProfileValue first;
 * ReadBrowserCommand then tries readings of it until ResolveProgram finds one that is an existing
 * .exe file, looking up bare names in the list from ProgramSearchFolders. No state is kept between
 * calls, and files are looked up through the ProgramFiles object passed in.
 */
#include "postinstall/BrowserCommand.h"

#include <cstring>

#include "platform/paths.h"

namespace postinstall {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithExe(const std::string& name) {
  static const char kExe[] = ".exe";
  const std::size_t n = sizeof(kExe) - 1;
  // A name that is nothing but ".exe" does not count.
  if (name.size() <= n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(name[name.size() - n + i]) != kExe[i]) return false;
  }
  return true;
}

// A folder as compared: separators alike, trailing ones dropped, ASCII letters lowered.
std::string FolderKey(const std::string& folder) {
  std::string key;
  // "C:/Tools/" and "c:\tools" both give "c:\tools"; bytes outside ASCII must match exactly.
  for (const char c : folder) key += c == '/' ? '\\' : Lower(c);
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  return key;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A bare name: no separator (a character of its own, never a trail byte) and no drive.
bool IsBareName(const std::string& name) {
  return *platform::FindSeparator(name.c_str()) == '\0' && name.find(':') == std::string::npos;
}

// Any dot counts: "tool.v2" gets no ".exe" added and is then refused by EndsWithExe.
bool HasExtension(const std::string& name) { return name.find('.') != std::string::npos; }

// The program file `text` names: itself when absolute, or a bare name found in the
// folders; false for a relative path with folders, which names the current folder.
bool ResolveProgram(const std::string& text, const std::vector<std::string>& searchFolders,
                    const ProgramFiles& files, std::string& program) {
  if (text.empty()) return false;
  if (IsAbsoluteProgramPath(text)) {
    // An absolute path is taken as written: "C:\b" is not tried as "C:\b.exe".
    if (!EndsWithExe(text) || !files.IsFile(text)) return false;
    program = text;
    return true;
  }
  if (!IsBareName(text)) return false;
  const std::string name = HasExtension(text) ? text : text + ".exe";
  if (!EndsWithExe(name)) return false;
  // The first folder that holds the file wins, so the order of the list decides.
  for (const std::string& folder : searchFolders) {
    std::string candidate = folder;
    if (!platform::EndsWithSeparator(candidate.c_str())) candidate += '\\';
    candidate += name;
    if (files.IsFile(candidate)) {
      program = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

// Quotes go only when the next quote of the same kind is the last character. In "a" "b" the next
// one is at index 2 and the last at 6, so all stay. Blanks inside removed quotes are kept.
std::string UnquoteProfileValue(const std::string& raw) {
  std::string value = Trimmed(raw);
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0] &&
      value.find(value[0], 1) == value.size() - 1) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Accepts a drive with a separator ("C:\x") or a double separator and a name ("\\server"). "C:x"
// and "\x" fail, since they depend on the current folder or drive.
bool IsAbsoluteProgramPath(const std::string& path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::vector<std::string> ProgramSearchFolders(const std::vector<std::string>& systemFolders,
                                              const std::string& pathVariable,
                                              const std::vector<std::string>& excluded) {
  std::vector<std::string> folders;
  for (const std::string& folder : systemFolders) {
    // An empty folder would make ResolveProgram build a candidate with no folder in front.
    if (!folder.empty()) folders.push_back(folder);
  }
  std::vector<std::string> excludedKeys;
  for (const std::string& folder : excluded) {
    if (!folder.empty()) excludedKeys.push_back(FolderKey(folder));
  }
  std::size_t start = 0;
  // With "a;b" (size 3) start runs 0, 2, 4 and the loop ends. An empty last entry is still
  // visited, then dropped as not absolute.
  while (start <= pathVariable.size()) {
    std::size_t end = pathVariable.find(';', start);
    if (end == std::string::npos) end = pathVariable.size();
    std::string entry = Trimmed(pathVariable.substr(start, end - start));
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // Advanced before the continue below, which would otherwise repeat the same entry forever.
    start = end + 1;
    // A relative entry such as "." would bring the current folder back into the search.
    if (!IsAbsoluteProgramPath(entry)) continue;
    bool isExcluded = false;
    for (const std::string& key : excludedKeys) isExcluded = isExcluded || FolderKey(entry) == key;
    if (!isExcluded) folders.push_back(entry);
  }
  return folders;
}

bool ReadBrowserCommand(const std::string& value, const std::vector<std::string>& searchFolders,
                        const ProgramFiles& files, BrowserCommand& command) {
  // A leading quote settles where the program ends, so no shorter or longer reading is tried after
  // a failure.
  if (!value.empty() && value[0] == '"') {
    const std::size_t close = value.find('"', 1);
    if (close == std::string::npos) return false;
    if (!ResolveProgram(value.substr(1, close - 1), searchFolders, files, command.program)) {
      return false;
    }
    command.commandLine = value;
    return true;
  }
  // The longest prefix first, so that "C:\Program Files\..." never starts "C:\Program".
  for (std::size_t end = value.size(); end > 0; --end) {
    // Cuts only at the end of a word: "C:\My App\b.exe -x" is tried whole, then as "C:\My
    // App\b.exe".
    if (end < value.size() && !IsBlank(value[end])) continue;
    if (IsBlank(value[end - 1])) continue;
    const std::string prefix = value.substr(0, end);
    if (ResolveProgram(prefix, searchFolders, files, command.program)) {
      // The quotes keep a path with blanks together as one argument. A bare name stays as written
      // here, while command.program holds the path found.
      command.commandLine = '"' + prefix + '"' + value.substr(end);
      return true;
    }
  }
  // On failure command is left as the caller passed it.
  return false;
}

}  // namespace postinstall
