// Install mode: extract both slots into a fresh base folder, start the installer as
// soon as its slot is on disk, mark the product complete with a named mutex, wait for
// the installer, run the post-install actions and remove what the run created.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/Dispatch.h"
#include "app/Extraction.h"
#include "app/InstallMode.h"
#include "app/InstallerParameters.h"
#include "app/Modes.h"
#include "app/PayloadSlots.h"
#include "cmdline/CmdLineParser.h"
#include "peimage/ImageError.h"
#include "peimage/ImageFile.h"
#include "platform/emergency.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "postinstall/PostInstall.h"

namespace {

// Written at most once, by whichever thread runs LaunchInstaller; read by the main
// thread only after the dispatcher has joined every slot thread.
HANDLE installerProcess = nullptr;

constexpr std::size_t kLaunchBuffer = 1024;
const char* const kAnswerFiles[] = {"StartCorvida.ini", "log.txt"};

bool Exists(const char* path) { return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool ChildPath(const char* folder, const char* name, char (&out)[kBaseFolderBuffer]) {
  std::memset(out, 0, sizeof(out));
  return platform::CombinePath(out, sizeof(out), folder, name);
}

// What a base folder that existed before the run held, so that only what the run
// adds is removed afterwards.
struct BaseFolderState {
  bool existed = false;
  bool slotExisted[kPayloadSlotCount] = {};
  bool answerExisted[2] = {};
};

BaseFolderState Survey(const char* baseFolder) {
  BaseFolderState state;
  const DWORD attributes = ::GetFileAttributesA(baseFolder[0] != '\0' ? baseFolder : ".");
  state.existed =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!state.existed) return state;
  char path[kBaseFolderBuffer];
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    // A slot folder we cannot even name is not ours to remove either.
    state.slotExisted[slot] =
        !ChildPath(baseFolder, kPayloadSlots[slot].dataName, path) || Exists(path);
  }
  for (unsigned i = 0; i < 2; ++i) {
    state.answerExisted[i] = !ChildPath(baseFolder, kAnswerFiles[i], path) || Exists(path);
  }
  return state;
}

void RemoveWhatTheRunCreated(const char* baseFolder, const BaseFolderState& before) {
  if (!before.existed) {
    DeleteFolderTree(baseFolder);
    return;
  }
  char path[kBaseFolderBuffer];
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (!before.slotExisted[slot] && ChildPath(baseFolder, kPayloadSlots[slot].dataName, path)) {
      DeleteFolderTree(path);
    }
  }
  for (unsigned i = 0; i < 2; ++i) {
    if (!before.answerExisted[i] && ChildPath(baseFolder, kAnswerFiles[i], path)) {
      platform::RemoveTree(path);
    }
  }
}

// "Temp_<tick>" under the user's temporary folder, created here so that it is the run's
// own: when another run (or anything else) has the name already, the next tick's name is
// taken.
bool CreateDefaultBaseFolder(char (&baseFolder)[kBaseFolderBuffer]) {
  char temp[kBaseFolderBuffer] = {};
  const DWORD length = ::GetTempPathA(sizeof(temp), temp);
  if (length == 0 || length >= sizeof(temp)) return false;
  const DWORD tick = ::GetTickCount();
  for (DWORD attempt = 0; attempt < 0x10000; ++attempt) {
    char name[50] = {};
    std::snprintf(name, sizeof(name), "Temp_%d\\", static_cast<int>(tick + attempt));
    std::memset(baseFolder, 0, sizeof(baseFolder));
    if (!platform::CombinePath(baseFolder, sizeof(baseFolder), temp, name)) return false;
    if (platform::CreateFolder(baseFolder)) return true;
    if (platform::GetLastErrorCode() != platform::kErrorAlreadyExists) return false;
  }
  return false;
}

// An empty base folder is the current folder: the slots went there and the installer
// left its files there. The post-install actions get it in full, because the profile
// calls look for a bare file name in the Windows folder instead.
const char* PostInstallFolder(const char* baseFolder, char (&current)[kBaseFolderBuffer]) {
  if (baseFolder[0] != '\0') return baseFolder;
  const DWORD length = ::GetCurrentDirectoryA(sizeof(current), current);
  return length != 0 && length < sizeof(current) ? current : baseFolder;
}

}  // namespace

void LaunchInstaller(const char* slotFolder) {
  char configPath[kLaunchBuffer] = {};
  char installerPath[kLaunchBuffer] = {};
  char ownPath[kLaunchBuffer] = {};
  if (!platform::CombinePath(configPath, sizeof(configPath), slotFolder, "module_config.ini") ||
      !platform::CombinePath(installerPath, sizeof(installerPath), slotFolder, "ZuDarazov.exe")) {
    return;
  }
  std::string parameters = ::GetCommandLineA();
  const DWORD ownLength = ::GetModuleFileNameA(nullptr, ownPath, sizeof(ownPath));
  if (ownLength != 0 && ownLength < sizeof(ownPath)) {
    parameters = RemoveOwnPath(parameters, ownPath);
  }
  const bool silent = ::GetPrivateProfileIntA("Config", "slient", 0, configPath) == 1;
  if (silent) parameters += " /S";

  SHELLEXECUTEINFOA request;
  std::memset(&request, 0, sizeof(request));
  request.cbSize = sizeof(request);
  request.fMask = SEE_MASK_NOCLOSEPROCESS;
  request.lpFile = installerPath;
  request.lpParameters = parameters.c_str();
  request.lpDirectory = slotFolder;
  request.nShow = silent ? SW_HIDE : SW_SHOW;
  if (::ShellExecuteExA(&request) && request.hProcess != nullptr) {
    installerProcess = request.hProcess;
  }
}

void SignalProductReady(const char*) {
  // Deliberately never released or closed: the mutex must exist for the installer
  // until this process ends.
  ::CreateMutexA(nullptr, TRUE, "Ri3_DevoViredoviZur");
}

bool DeleteFolderTree(const char* folder) { return platform::RemoveTree(folder); }

namespace {
void RemoveBaseFolder(const char* baseFolder) { platform::RemoveTree(baseFolder); }
}  // namespace

bool RunInstallMode(const CCmdLineParser& parser) {
  const std::string imagePath = ImagePathOption(parser);
  const std::string* out = parser.FindOption("out");
  char baseFolder[kBaseFolderBuffer];
  if (out != nullptr && (!CopyBaseFolder(*out, baseFolder) || !IsUsableOutFolder(baseFolder))) {
    ShowImageError(1);
    return false;
  }

  // The engine decodes straight from the file's bytes: no copy of the payload is made.
  peimage::ImageFile image;
  if (!image.Open(imagePath.c_str()) || (out == nullptr && !CreateDefaultBaseFolder(baseFolder))) {
    ShowImageError(1);
    return false;
  }

  BaseFolderState before = Survey(baseFolder);
  if (out == nullptr) before.existed = false;  // created just now, for this run
  // A run that ends on a failed allocation removes the base folder it created; inside a
  // folder that existed there is too little certainty about what is ours to remove.
  const platform::EmergencyCleanupScope emergency(before.existed ? nullptr : &RemoveBaseFolder,
                                                  baseFolder);
  const DispatchResult dispatch =
      parser.FindOption("st") != nullptr
          ? DispatchSlotsSequential(image.View(), baseFolder, &ExtractSlotAndAct)
          : DispatchSlotsThreaded(image.View(), baseFolder, &ExtractSlotAndAct);
  const bool extracted = !dispatch.AnyFailed();
  if (!extracted) ShowImageError(1);

  if (installerProcess != nullptr) {
    ::WaitForSingleObject(installerProcess, INFINITE);
    ::CloseHandle(installerProcess);
    char currentFolder[kBaseFolderBuffer] = {};
    RunPostInstallActions(PostInstallFolder(baseFolder, currentFolder));
  }
  RemoveWhatTheRunCreated(baseFolder, before);
  return extracted;
}
