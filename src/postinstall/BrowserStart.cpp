#include "postinstall/BrowserStart.h"

#include <shlwapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "postinstall/ShortcutRepair.h"
#include "postinstall/Win32Owners.h"

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(STARTUPINFOA) == 68, "the 32-bit start-up block the browser start relies on");
#endif

namespace {

using postinstall::UniqueHandle;

constexpr char kAnswerFileName[] = "StartCorvida.ini";
constexpr char kAnswerSection[] = "config";
constexpr char kStartKey[] = "RunCorvidaPath";
constexpr char kNoStart[] = "NotStartCorvida";
constexpr char kDataInitEvent[] = "Global\\CorvidaDataInitEvent";
constexpr DWORD kValueBuffer = 1024;
constexpr DWORD kAnswerPathBuffer = 2048;

// Starts the browser; the command line is copied because CreateProcessA may write to it.
bool StartBrowser(const char* commandLine, PROCESS_INFORMATION& started) {
  std::vector<char> buffer(commandLine, commandLine + std::strlen(commandLine) + 1);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  return CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started) != FALSE;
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
  char answerFile[kAnswerPathBuffer] = {};
  if (PathCombineA(answerFile, baseFolder, kAnswerFileName) == nullptr) return;

  char commandLine[kValueBuffer] = {};
  GetPrivateProfileStringA(kAnswerSection, kStartKey, kNoStart, commandLine, kValueBuffer,
                           answerFile);
  if (std::strcmp(commandLine, kNoStart) == 0) {
    ApplyShortcutRepairRule(answerFile);
    return;
  }

  // Made before the browser starts, so that its first set is not lost. When it cannot be
  // made (no right to the global namespace) the browser still starts and the wait fails.
  UniqueHandle dataInit(CreateEventA(nullptr, FALSE, FALSE, kDataInitEvent));
  PROCESS_INFORMATION started = {};
  if (!StartBrowser(commandLine, started)) return;
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);

  // The repair runs while the browser comes up; the wait's time starts after it.
  ApplyShortcutRepairRule(answerFile);
  WaitForBrowserStart(process.get(), dataInit.get(), pings);
}
