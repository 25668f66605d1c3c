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
#include "platform/platform.h"
#include "platform/wide_win32.h"
#include "postinstall/BrowserCommand.h"
#include "postinstall/ShortcutRepair.h"

namespace postinstall {

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(STARTUPINFOW) == 68, "the 32-bit start-up block the browser start relies on");
#endif

namespace {

using platform::UniqueHandle;
using platform::Utf8Of;
using platform::WideText;

constexpr DWORD kSectionBuffer = 32767;  // the profile calls' largest section

// The value of `key` in `section` as the file holds it, blanks around it trimmed but its
// quotes kept: the profile's string call drops a value's first and last quote even when
// they quote a part only ("C:\b.exe" "x"), and UnquoteProfileValue drops them only around
// the whole. False when the key is absent.
bool ReadRawValue(const char* file, const char* section, const char* key, std::string& value) {
  std::vector<wchar_t> wide(kSectionBuffer, L'\0');
  const DWORD wideLength = GetPrivateProfileSectionW(WideText(section).get(), wide.data(),
                                                     kSectionBuffer, WideText(file).get());
  // The lines as UTF-8, each behind its zero as the call left them.
  const std::string lines = Utf8Of(wide.data(), static_cast<int>(wideLength)) + '\0';
  const std::size_t length = lines.size() - 1;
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

class SystemFiles : public ProgramFiles {
 public:
  bool IsFile(const std::string& path) const override {
    const DWORD attributes = GetFileAttributesW(WideText(path.c_str()).get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
};

std::string FolderOf(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = get(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? Utf8Of(folder, static_cast<int>(length)) : std::string();
}

// Where a bare program name is looked for: the system folders, then PATH, but never the
// current folder nor the folder the installer was started from (its download folder),
// where anyone may have put a file of that name.
std::vector<std::string> SearchFolders() {
  const std::vector<std::string> system = {FolderOf(GetSystemDirectoryW),
                                           FolderOf(GetWindowsDirectoryW)};
  std::string path;
  const DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed > 0) {
    std::vector<wchar_t> text(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"PATH", text.data(), needed);
    if (length > 0 && length < needed) path = Utf8Of(text.data(), static_cast<int>(length));
  }
  std::vector<std::string> excluded;
  wchar_t current[platform::kPathBuffer] = {};
  const DWORD currentLength = GetCurrentDirectoryW(platform::kPathBuffer, current);
  if (currentLength > 0 && currentLength < platform::kPathBuffer) {
    excluded.push_back(Utf8Of(current, static_cast<int>(currentLength)));
  }
  const std::string own = platform::OwnExecutablePath();
  char folder[platform::kPathBuffer] = {};
  if (!own.empty() && own.size() < sizeof(folder)) {
    std::memcpy(folder, own.c_str(), own.size() + 1);
    platform::RemoveFileSpec(folder);
    excluded.emplace_back(folder);
  }
  return ProgramSearchFolders(system, path, excluded);
}

// Starts the program that a careful reading of the value names (BrowserCommand.h), named
// explicitly so that the system never guesses it. The command line is copied because
// CreateProcessW may write to it.
bool StartBrowser(const std::string& value, PROCESS_INFORMATION& started) {
  BrowserCommand command;
  if (!ReadBrowserCommand(value, SearchFolders(), SystemFiles(), command)) return false;
  const WideText commandLine(command.commandLine.c_str());
  std::vector<wchar_t> buffer(commandLine.get(),
                              commandLine.get() + std::wcslen(commandLine.get()) + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  return CreateProcessW(WideText(command.program.c_str()).get(), buffer.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &started) != FALSE;
}

}  // namespace

std::int32_t WaitForBrowserStart(void* process, void* event, PingList& pings) {
  const HANDLE handles[2] = {process, event};
  const DWORD outcome = WaitForMultipleObjects(2, handles, FALSE, kBrowserWaitMs);
  const auto result = static_cast<std::int32_t>(outcome);

  char suffix[50] = {};
  std::snprintf(suffix, sizeof(suffix), "&css=%d", static_cast<int>(result));
  for (std::string& ping : pings) ping += suffix;
  return result;
}

BrowserStartOutcome ApplyBrowserStartRule(const char* baseFolder, PingList& pings) {
  BrowserStartOutcome outcome;
  char answerFile[platform::kPathBuffer] = {};
  if (!platform::CombinePath(answerFile, sizeof(answerFile), baseFolder, contract::kAnswerFile))
    return outcome;

  std::string commandLine;
  if (!ReadRawValue(answerFile, contract::kAnswerSection, contract::kStartKey, commandLine))
    commandLine = contract::kNoStartValue;
  // Quotes around the whole value go, as the profile reader drops them ('NotStartCorvida'
  // too); where they quote a part only, they stay and name the program.
  commandLine = UnquoteProfileValue(commandLine);
  if (commandLine == contract::kNoStartValue) {
    ApplyShortcutRepairRule(answerFile);
    return outcome;
  }
  outcome.asked = true;

  // Made before the browser starts, so that its first set is not lost. When it cannot be
  // made (no right to the global namespace) the browser still starts and the wait fails.
  UniqueHandle dataInit(CreateEventA(nullptr, FALSE, FALSE, contract::kDataInitEvent));
  PROCESS_INFORMATION started = {};
  if (!StartBrowser(commandLine, started)) return outcome;
  outcome.started = true;
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);

  // The repair runs while the browser comes up; the wait's time starts after it.
  ApplyShortcutRepairRule(answerFile);
  outcome.result = WaitForBrowserStart(process.get(), dataInit.get(), pings);
  return outcome;
}

}  // namespace postinstall
