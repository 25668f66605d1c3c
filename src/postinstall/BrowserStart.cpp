#include "postinstall/BrowserStart.h"

#include <shlwapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/Contract.h"
#include "platform/handles_win32.h"
#include "platform/paths.h"
#include "postinstall/ShortcutRepair.h"

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(STARTUPINFOA) == 68, "the 32-bit start-up block the browser start relies on");
#endif

namespace {

using platform::UniqueHandle;

constexpr DWORD kSectionBuffer = 32767;  // the profile calls' largest section

// The value of `key` in `section` as the file holds it, blanks around it trimmed but its
// quotes kept: the profile's string call drops the quotes around a whole value, and a
// quoted path with blanks then names another program. False when the key is absent.
bool ReadRawValue(const char* file, const char* section, const char* key, std::string& value) {
  std::vector<char> lines(kSectionBuffer, '\0');
  const DWORD length = GetPrivateProfileSectionA(section, lines.data(), kSectionBuffer, file);
  const std::size_t keyLength = std::strlen(key);
  for (std::size_t at = 0; at < length && lines[at] != '\0';) {
    const char* line = &lines[at];
    const std::size_t lineLength = std::strlen(line);
    at += lineLength + 1;
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    std::size_t nameEnd = static_cast<std::size_t>(equals - line);
    std::size_t nameStart = 0;
    while (nameStart < nameEnd && (line[nameStart] == ' ' || line[nameStart] == '\t')) ++nameStart;
    while (nameEnd > nameStart && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t'))
      --nameEnd;
    if (nameEnd - nameStart != keyLength || _strnicmp(line + nameStart, key, keyLength) != 0) {
      continue;
    }
    value.assign(equals + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    const std::size_t last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    return true;
  }
  return false;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Starts the browser from its command line with the program named explicitly, so that the
// system never guesses it from a prefix of a path with blanks: the quoted first part, else
// the whole text when it names a file (a path with blanks left unquoted), else the part
// before the first blank. The command line is copied because CreateProcessA may write to it.
bool StartBrowser(const std::string& value, PROCESS_INFORMATION& started) {
  std::string application;
  std::string commandLine = value;
  if (!value.empty() && value[0] == '"') {
    const std::size_t close = value.find('"', 1);
    if (close == std::string::npos) return false;
    application = value.substr(1, close - 1);
  } else if (IsFile(value)) {
    application = value;
    commandLine = '"' + value + '"';
  } else {
    application = value.substr(0, value.find_first_of(" \t"));
  }
  if (application.empty()) return false;
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  return CreateProcessA(application.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started) != FALSE;
}

}  // namespace

void WaitForBrowserStart(void* process, void* event, PingList& pings) {
  const HANDLE handles[2] = {process, event};
  const DWORD outcome = WaitForMultipleObjects(2, handles, FALSE, kBrowserWaitMs);
  const auto result = static_cast<std::int32_t>(outcome);

  char suffix[50] = {};
  std::snprintf(suffix, sizeof(suffix), "&css=%d", static_cast<int>(result));
  for (std::string& ping : pings) ping += suffix;
}

void ApplyBrowserStartRule(const char* baseFolder, PingList& pings) {
  char answerFile[platform::kPathBuffer] = {};
  if (PathCombineA(answerFile, baseFolder, contract::kAnswerFile) == nullptr) return;

  std::string commandLine;
  if (!ReadRawValue(answerFile, contract::kAnswerSection, contract::kStartKey, commandLine))
    commandLine = contract::kNoStartValue;
  if (commandLine == contract::kNoStartValue ||
      commandLine == std::string("\"") + contract::kNoStartValue + '"') {
    ApplyShortcutRepairRule(answerFile);
    return;
  }

  // Made before the browser starts, so that its first set is not lost. When it cannot be
  // made (no right to the global namespace) the browser still starts and the wait fails.
  UniqueHandle dataInit(CreateEventA(nullptr, FALSE, FALSE, contract::kDataInitEvent));
  PROCESS_INFORMATION started = {};
  if (!StartBrowser(commandLine, started)) return;
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);

  // The repair runs while the browser comes up; the wait's time starts after it.
  ApplyShortcutRepairRule(answerFile);
  WaitForBrowserStart(process.get(), dataInit.get(), pings);
}
