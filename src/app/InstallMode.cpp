// Install mode: extract both slots into a fresh base folder, start the installer as
// soon as its slot is on disk, mark the product complete with a named mutex, wait for
// the installer, run the post-install actions and remove what the run created.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/ErrorBox.h"
#include "app/InstallerParameters.h"
#include "app/ModeOptions.h"
#include "app/Modes.h"
#include "cmdline/CmdLineParser.h"
#include "contract/Contract.h"
#include "payload/Dispatch.h"
#include "payload/Slots.h"
#include "peimage/ImageFile.h"
#include "peimage/ImageMessages.h"
#include "platform/emergency.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "postinstall/PostInstall.h"

namespace {

using app::kBaseFolderBuffer;
using payload::kPayloadSlotCount;
using payload::kPayloadSlots;

const char* const kAnswerFiles[] = {contract::kAnswerFile, contract::kPingListFile};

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

// Never through a link inside: the removal decides from each opened entry. What cannot be
// removed stays; the run's result is its extraction's, and nobody is left to tell.
void Remove(const char* path) { static_cast<void>(platform::RemoveTree(path)); }

void RemoveWhatTheRunCreated(const char* baseFolder, const BaseFolderState& before) {
  if (!before.existed) {
    Remove(baseFolder);
    return;
  }
  char path[kBaseFolderBuffer];
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (!before.slotExisted[slot] && ChildPath(baseFolder, kPayloadSlots[slot].dataName, path)) {
      Remove(path);
    }
  }
  for (unsigned i = 0; i < 2; ++i) {
    if (!before.answerExisted[i] && ChildPath(baseFolder, kAnswerFiles[i], path)) {
      Remove(path);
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

// Starts the installer program of the installer-side slot with the stub's own parameters
// (plus /S when its settings ask for a silent run); the process is the caller's to wait for.
platform::Process LaunchInstaller(const char* slotFolder) {
  platform::Process started;
  char configPath[kBaseFolderBuffer] = {};
  char installerPath[kBaseFolderBuffer] = {};
  char ownPath[kBaseFolderBuffer] = {};
  if (!platform::CombinePath(configPath, sizeof(configPath), slotFolder,
                             contract::kInstallerConfigFile) ||
      !platform::CombinePath(installerPath, sizeof(installerPath), slotFolder,
                             contract::kInstallerProgram)) {
    return started;
  }
  std::string parameters = ::GetCommandLineA();
  const DWORD ownLength = ::GetModuleFileNameA(nullptr, ownPath, sizeof(ownPath));
  if (ownLength != 0 && ownLength < sizeof(ownPath)) {
    parameters = RemoveOwnPath(parameters, ownPath);
  }
  const bool silent = ::GetPrivateProfileIntA(contract::kInstallerConfigSection,
                                              contract::kSilentKey, 0, configPath) == 1;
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
    started.Adopt(reinterpret_cast<std::intptr_t>(request.hProcess));
  }
  return started;
}

void SignalProductReady() {
  // Deliberately never released or closed: the mutex must exist for the installer
  // until this process ends.
  ::CreateMutexA(nullptr, TRUE, contract::kProductReadyMutex);
}

// Extracts the slot, then runs its action once it is on disk. The result is the
// extraction's; the actions report nothing.
platform::Result ExtractSlotAndAct(payload::SlotWorkItem& item) {
  char slotFolder[payload::kSlotFolderBuffer];
  const platform::Result extracted = payload::ExtractSlotInto(item, slotFolder);
  if (!extracted) return extracted;
  if (item.slotIndex == payload::kInstallerSlot) {
    item.started = LaunchInstaller(slotFolder);
  } else if (item.slotIndex == payload::kProductSlot) {
    SignalProductReady();
  }
  return extracted;
}

void RemoveBaseFolder(const char* baseFolder) { Remove(baseFolder); }

}  // namespace

bool RunInstallMode(const CCmdLineParser& parser) {
  const std::string imagePath = app::ImagePathOption(parser);
  const std::string* out = parser.FindOption("out");
  char baseFolder[kBaseFolderBuffer];
  if (out != nullptr &&
      (!app::CopyBaseFolder(*out, baseFolder) || !app::IsUsableOutFolder(baseFolder))) {
    app::ShowImageError(peimage::kRowFileAccess);
    return false;
  }

  // The engine decodes straight from the file's bytes: no copy of the payload is made.
  peimage::ImageFile image;
  if (!image.Open(imagePath.c_str()) || (out == nullptr && !CreateDefaultBaseFolder(baseFolder))) {
    app::ShowImageError(peimage::kRowFileAccess);
    return false;
  }

  BaseFolderState before = Survey(baseFolder);
  if (out == nullptr) before.existed = false;  // created just now, for this run
  // A run that ends on a failed allocation removes the base folder it created; inside a
  // folder that existed there is too little certainty about what is ours to remove.
  const platform::EmergencyCleanupScope emergency(before.existed ? nullptr : &RemoveBaseFolder,
                                                  baseFolder);
  payload::DispatchResult dispatch =
      parser.FindOption("st") != nullptr
          ? payload::DispatchSlotsSequential(image.View(), baseFolder, &ExtractSlotAndAct)
          : payload::DispatchSlotsThreaded(image.View(), baseFolder, &ExtractSlotAndAct);
  const bool extracted = !dispatch.AnyFailed();
  if (!extracted) app::ShowImageError(peimage::kRowFileAccess);

  platform::Process& installer = dispatch.started[payload::kInstallerSlot];
  if (installer.Started()) {
    installer.Wait();
    char currentFolder[kBaseFolderBuffer] = {};
    RunPostInstallActions(PostInstallFolder(baseFolder, currentFolder));
  }
  RemoveWhatTheRunCreated(baseFolder, before);
  return extracted;
}
