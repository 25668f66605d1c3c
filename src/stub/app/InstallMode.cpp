// Install mode: extract both slots into a fresh base folder, start the installer as
// soon as its slot is on disk, mark the product complete with a named mutex, wait for
// the installer, run the post-install actions and remove what the run created.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/EntryPoint.h"
#include "app/ErrorBox.h"
#include "app/FailureBox.h"
#include "app/InstallerParameters.h"
#include "app/ModeOptions.h"
#include "app/Modes.h"
#include "app/RunFolders.h"
#include "app/RunLog.h"
#include "app/RunMark.h"
#include "app/Texts.h"
#include "cmdline/CmdLineParser.h"
#include "contract/Contract.h"
#include "package/UnpackPackage.h"
#include "payload/Dispatch.h"
#include "payload/Slots.h"
#include "peimage/ImageFile.h"
#include "platform/emergency.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/run_lock.h"
#include "platform/wide_win32.h"
#include "postinstall/PostInstall.h"

namespace app {

namespace {

using app::kBaseFolderBuffer;

// How often a run that waits for an earlier one looks whether its product mutex is gone.
constexpr unsigned kMutexPollMs = 50;

// How long a run waits, in all, for the run lock and for an earlier run's product mutex
// to be gone. Any program may hold either name, so the wait must end.
constexpr unsigned kTurnWaitMs = 5000;

// "Temp_<tick>" under the user's temporary folder, created here so that it is the run's
// own: when another run (or anything else) has the name already, the next tick's name is
// taken. A user temporary folder that was deleted is made again (that one folder only, not its
// parents), and noted so that the run removes it again when it is left empty. Once the
// new folder carries the run's mark, the folders that killed runs left there are removed.
platform::Result CreateDefaultBaseFolder(char (&baseFolder)[kBaseFolderBuffer],
                                         app::RunFolders& folders, app::RunMark& mark) {
  const char* const what = "Creating the base folder";
  char temp[kBaseFolderBuffer] = {};
  const platform::Result found = platform::TemporaryFolder(temp, sizeof(temp));
  if (!found) return found;
  if (app::KindOf(temp) == platform::PathKind::kMissing) {
    if (!platform::CreateFolder(temp)) return platform::LastErrorResult(what);
    folders.NoteCreatedTempFolder(temp);
  }
  const DWORD tick = ::GetTickCount();
  for (DWORD attempt = 0; attempt < 0x10000; ++attempt) {
    char name[50] = {};
    std::snprintf(name, sizeof(name), "Temp_%d\\", static_cast<int>(tick + attempt));
    std::memset(baseFolder, 0, sizeof(baseFolder));
    if (!platform::CombinePath(baseFolder, sizeof(baseFolder), temp, name)) {
      return platform::Result::Failure(platform::kErrorFilenameExcedRange, what);
    }
    if (platform::CreateFolder(baseFolder)) {
      static_cast<void>(mark.Place(baseFolder));
      app::RemoveAbandonedRunFolders(temp);
      return platform::Success();
    }
    if (platform::GetLastErrorCode() != platform::kErrorAlreadyExists) {
      return platform::LastErrorResult(what);
    }
  }
  return platform::Result::Failure(platform::kErrorAlreadyExists, what);
}

// The base folder named by `out` as an absolute path, taken once (an empty text is the
// current folder): the shell may switch the process's current folder for a moment while
// it starts the installer, and the product slot, still extracting, must not follow it.
bool MakeAbsolute(char (&baseFolder)[kBaseFolderBuffer]) {
  wchar_t full[kBaseFolderBuffer] = {};
  const DWORD length = baseFolder[0] == '\0'
                           ? ::GetCurrentDirectoryW(kBaseFolderBuffer, full)
                           : ::GetFullPathNameW(platform::WideText(baseFolder).get(),
                                                kBaseFolderBuffer, full, nullptr);
  return length != 0 && length < kBaseFolderBuffer &&
         platform::StoreUtf8(full, baseFolder, sizeof(baseFolder));
}

// An empty base folder is the current folder: the slots went there and the installer
// left its files there. The post-install actions get it in full, because the profile
// calls look for a bare file name in the Windows folder instead.
const char* PostInstallFolder(const char* baseFolder, char (&current)[kBaseFolderBuffer]) {
  if (baseFolder[0] != '\0') return baseFolder;
  wchar_t wide[kBaseFolderBuffer] = {};
  const DWORD length = ::GetCurrentDirectoryW(kBaseFolderBuffer, wide);
  return length != 0 && length < kBaseFolderBuffer &&
                 platform::StoreUtf8(wide, current, sizeof(current))
             ? current
             : baseFolder;
}

// Starts the installer program of the installer-side slot with the stub's own parameters
// (plus /S when its settings ask for a silent run); the process is the caller's to wait for.
// Whether the installer side's settings in `slotFolder` ask for a silent, hidden run.
bool IsSilent(const char* slotFolder) {
  char configPath[kBaseFolderBuffer] = {};
  return platform::CombinePath(configPath, sizeof(configPath), slotFolder,
                               contract::kInstallerConfigFile) &&
         ::GetPrivateProfileIntW(platform::WideText(contract::kInstallerConfigSection).get(),
                                 platform::WideText(contract::kSilentKey).get(), 0,
                                 platform::WideText(configPath).get()) == 1;
}

platform::Process LaunchInstaller(const char* slotFolder, RunLog& log) {
  platform::Process started;
  char installerPath[kBaseFolderBuffer] = {};
  if (!platform::CombinePath(installerPath, sizeof(installerPath), slotFolder,
                             contract::kInstallerProgram)) {
    log.Line("installer program not started: its path is too long");
    return started;
  }
  // From the wide command line: its UTF-8 form gives the installer every character back.
  std::string parameters =
      RemoveOwnPath(platform::Utf8Of(::GetCommandLineW()), platform::OwnExecutablePath());
  const bool silent = IsSilent(slotFolder);
  if (silent) parameters += " /S";

  const platform::WideText file(installerPath);
  const platform::WideText wideParameters(parameters.c_str());
  const platform::WideText directory(slotFolder);
  SHELLEXECUTEINFOW request;
  std::memset(&request, 0, sizeof(request));
  request.cbSize = sizeof(request);
  request.fMask = SEE_MASK_NOCLOSEPROCESS;
  request.lpFile = file.get();
  request.lpParameters = wideParameters.get();
  request.lpDirectory = directory.get();
  request.nShow = silent ? SW_HIDE : SW_SHOW;
  if (::ShellExecuteExW(&request) && request.hProcess != nullptr) {
    started.Adopt(reinterpret_cast<std::intptr_t>(request.hProcess));
    // A killed run must not leave it waiting for a product that never comes, or taking
    // the next run's product mutex for its own.
    const bool tied = started.EndWithThisProcess();
    log.Line("installer program started%s: %s%s", silent ? " silently" : "", installerPath,
             tied ? "" : " (not tied to this run: the system refused)");
  } else {
    log.Line("installer program not started: %s",
             FailureText(platform::LastErrorResult("Starting the installer program")).c_str());
  }
  return started;
}

void SignalProductReady(RunLog& log) {
  // Deliberately never released or closed: the mutex must exist for the installer
  // until this process ends.
  if (::CreateMutexA(nullptr, TRUE, contract::kProductReadyMutex) != nullptr) {
    log.Line("product complete: mutex %s created", contract::kProductReadyMutex);
  } else {
    log.Line("product complete, but the mutex could not be created: %s",
             FailureText(platform::LastErrorResult("Creating the mutex")).c_str());
  }
}

// Extracts the slot, then runs its action once it is on disk. The result is the
// extraction's; the actions report nothing.
platform::Result ExtractSlotAndAct(payload::SlotWorkItem& item) {
  RunLog& log = *static_cast<RunLog*>(item.context);
  package::UnpackReport unpacked;
  item.report = &unpacked;
  char slotFolder[payload::kSlotFolderBuffer];
  const platform::Result extracted = payload::ExtractSlotInto(item, slotFolder);
  LogSlot(log, item.slotIndex, item.package.Size(), unpacked, extracted);
  if (!extracted) return extracted;
  if (item.slotIndex == payload::kInstallerSlot) {
    item.started = LaunchInstaller(slotFolder, log);
  } else if (item.slotIndex == payload::kProductSlot) {
    SignalProductReady(log);
  }
  return extracted;
}

void RemoveWhatTheRunCreated(const app::RunFolders& folders, RunLog& log) {
  const platform::Result removed = folders.RemoveWhatTheRunCreated();
  log.Line("removing %s: %s", folders.WhatTheRunCreated().c_str(),
           removed ? "done" : FailureText(removed).c_str());
}

// Whether this run may go on: it took the run lock, and no product mutex of an earlier
// run (or of any other program) is left, both within kTurnWaitMs.
bool WaitForTurn(platform::RunLock& runLock) {
  const DWORD began = ::GetTickCount();
  if (runLock.Acquire(contract::kInstallRunMutex, kTurnWaitMs) == platform::LockWait::kBusy) {
    return false;
  }
  const DWORD spent = ::GetTickCount() - began;
  return platform::WaitUntilNamedMutexIsGone(contract::kProductReadyMutex, kMutexPollMs,
                                             spent < kTurnWaitMs ? kTurnWaitMs - spent : 0);
}

platform::Result ExtractInstallerSideOnly(payload::SlotWorkItem& item) {
  if (item.slotIndex != payload::kInstallerSlot) return platform::Success();
  char slotFolder[payload::kSlotFolderBuffer];
  return payload::ExtractSlotInto(item, slotFolder);
}

// A run that did not get its turn: nothing is started. Whether to say so depends on the
// installer side's settings, so only that slot is extracted, read and removed again; a
// silent installer ends without a box, with the exit code alone. Into a folder that was
// there before (named by out) nothing is extracted: the box shows.
int RefuseSecondRun(const peimage::ImageFile& image, const char* baseFolder,
                    const app::RunFolders& folders, app::RunMark& mark, RunLog& log) {
  log.Line("another install run keeps the turn (or a program holds %s): nothing is started",
           contract::kProductReadyMutex);
  bool silent = false;
  if (folders.BaseFolderIsTheRuns()) {
    const payload::DispatchResult dispatch = payload::DispatchSlotsSequential(
        image.View(), image.Source(), baseFolder, &ExtractInstallerSideOnly);
    char slotFolder[payload::kSlotFolderBuffer] = {};
    silent = dispatch.result[payload::kInstallerSlot] &&
             payload::BuildSlotFolder(baseFolder, payload::kInstallerSlot, slotFolder,
                                      sizeof(slotFolder)) &&
             IsSilent(slotFolder);
  }
  mark.Lift();
  RemoveWhatTheRunCreated(folders, log);
  if (!silent) app::ShowErrorBox(Text(texts::kTitle).c_str(), Text(texts::kAnotherRun).c_str());
  return kExitAnotherInstallRuns;
}

void RemoveBaseFolder(const char* baseFolder) {
  static_cast<void>(platform::RemoveTree(baseFolder));
}

void LogPostInstall(const postinstall::PostInstallReport& report, RunLog& log) {
  log.Line("ping list: %u addresses", static_cast<unsigned>(report.pingTargets.size()));
  for (const std::string& target : report.pingTargets) {
    log.Line("ping address: %s (query left out)", target.c_str());
  }
  if (!report.answerFile) {
    log.Line("answer file: not read (it was there before the run)");
  } else if (!report.browserAsked) {
    log.Line("browser start: not asked for; shortcut rule applied");
  } else if (!report.browserStarted) {
    log.Line("browser start: asked for, but no program was started");
  } else {
    log.Line("browser started; shortcut rule applied; its wait ended with %d",
             static_cast<int>(report.browserResult));
  }
  log.Line(report.pingsEnded ? "pings: every request ended within the limit"
                             : "pings: the limit was reached, the rest are not sent");
}

// The first failed slot, in slot order; success when none failed.
platform::Result FirstFailure(const payload::DispatchResult& dispatch) {
  for (const platform::Result& slot : dispatch.result) {
    if (!slot) return slot;
  }
  return platform::Success();
}

}  // namespace

int RunInstallMode(const cmdline::CCmdLineParser& parser, RunLog& log) {
  const std::string imagePath = app::ImagePathOption(parser);
  const std::string* out = parser.FindOption("out");
  const char* const logNamed = log.IsOwn() ? log.path().c_str() : nullptr;
  log.Line("image: %s", imagePath.c_str());
  char baseFolder[kBaseFolderBuffer];
  if (out != nullptr && (!app::CopyBaseFolder(*out, baseFolder) ||
                         !app::IsUsableOutFolder(baseFolder) || !MakeAbsolute(baseFolder))) {
    const platform::Result refused = app::OutFolderRefusal(*out);
    log.Line("base folder refused: %s", FailureText(refused).c_str());
    app::ShowFailureBox(refused, logNamed);
    return kExitFailure;
  }

  // Its own file opened once more, for reading only: the headers are read here and each
  // package through it while the engine decodes, so a read that fails (a share or stick
  // gone) fails the install instead of the process.
  peimage::ImageFile image;
  const platform::Result opened = image.Open(imagePath.c_str());
  if (!opened) {
    log.Line("the installer could not be read: %s", FailureText(opened).c_str());
    app::ShowFailureBox(opened, logNamed);
    return kExitFailure;
  }
  // One run at a time: both installer programs would take the one product mutex as
  // theirs. A later run waits a few seconds for the earlier one to end, mutex and all.
  platform::RunLock runLock;
  const bool ourTurn = WaitForTurn(runLock);
  app::RunFolders folders;
  app::RunMark mark;
  if (out == nullptr) {
    const platform::Result created = CreateDefaultBaseFolder(baseFolder, folders, mark);
    if (!created) {
      log.Line("no base folder: %s", FailureText(created).c_str());
      static_cast<void>(folders.RemoveWhatTheRunCreated());
      app::ShowFailureBox(created, logNamed);
      return kExitFailure;
    }
  }
  folders.Survey(baseFolder, out == nullptr);
  log.Line("base folder: %s (%s)", baseFolder,
           folders.BaseFolderIsTheRuns() ? "the run's own"
                                         : "there before: only what the run adds goes");
  if (!ourTurn) return RefuseSecondRun(image, baseFolder, folders, mark, log);

  // A run that ends on a failed allocation removes the base folder it created; inside a
  // folder that existed there is too little certainty about what is ours to remove.
  const platform::EmergencyCleanupScope emergency(
      folders.BaseFolderIsTheRuns() ? &RemoveBaseFolder : nullptr, baseFolder);
  payload::DispatchResult dispatch =
      parser.FindOption("st") != nullptr
          ? payload::DispatchSlotsSequential(image.View(), image.Source(), baseFolder,
                                             &ExtractSlotAndAct, nullptr, &log)
          : payload::DispatchSlotsThreaded(image.View(), image.Source(), baseFolder,
                                           &ExtractSlotAndAct, nullptr, &log);

  platform::Process& installer = dispatch.started[payload::kInstallerSlot];
  const platform::Result failure = FirstFailure(dispatch);
  if (!failure) {
    // The installer may already run, waiting for a product that will not come: it is
    // ended, and nothing after an install (browser, shortcuts, pings) happens.
    log.Line("install failed: %s", FailureText(failure).c_str());
    if (installer.Started()) log.Line("the installer program is ended");
    installer.End();
    mark.Lift();
    RemoveWhatTheRunCreated(folders, log);
    app::ShowFailureBox(failure, logNamed);
    return kExitFailure;
  }
  if (installer.Started()) {
    const std::uint32_t began = platform::TickMilliseconds();
    installer.Wait();
    std::uint32_t exitCode = 0;
    if (installer.ExitCode(exitCode)) {
      log.Line("installer program ended with exit code %u after %u ms",
               static_cast<unsigned>(exitCode),
               static_cast<unsigned>(platform::TickMilliseconds() - began));
    }
    char currentFolder[kBaseFolderBuffer] = {};
    postinstall::PostInstallInputs inputs;
    inputs.answerFile = folders.AnswerFileIsNew();
    inputs.pingList = folders.PingListIsNew();
    postinstall::PostInstallReport report;
    postinstall::RunPostInstallActions(PostInstallFolder(baseFolder, currentFolder), inputs,
                                       &report);
    LogPostInstall(report, log);
  } else {
    log.Line("no installer program ran: nothing after it is done");
  }
  mark.Lift();
  RemoveWhatTheRunCreated(folders, log);
  return kExitSuccess;
}

}  // namespace app
