// The names the stub shares with the packages it carries and the programs it starts: the
// payload sections, the slot folders, the files the installer program reads and leaves
// behind, and the keys inside them. Each is spelled here once.
#pragma once

namespace contract {

// Payload sections, in the order make mode appends them and the slots are taken.
constexpr const char kInitSection[] = ".init";
constexpr const char kPacketSection[] = ".packet";

// Slot folders below the base folder.
constexpr const char kInstallDataFolder[] = "install_data";
constexpr const char kProductDataFolder[] = "cv3_data";

// The installer program in the installer-side slot, and its settings there.
constexpr const char kInstallerProgram[] = "ZuDarazov.exe";
constexpr const char kInstallerConfigFile[] = "module_config.ini";
constexpr const char kInstallerConfigSection[] = "Config";
constexpr const char kSilentKey[] = "slient";

// Held by the stub from the moment the product slot is complete.
constexpr const char kProductReadyMutex[] = "Ri3_DevoViredoviZur";

// Held by an install run from its start to its end, so that a second run waits for the
// first: both installer programs would otherwise take the one product mutex as theirs.
constexpr const char kInstallRunMutex[] = "Ri3_DevoViredoviZur.InstallRun";

// What the installer program leaves in the base folder for the post-install actions.
constexpr const char kAnswerFile[] = "StartCorvida.ini";
constexpr const char kAnswerSection[] = "config";
constexpr const char kStartKey[] = "RunCorvidaPath";
constexpr const char kNoStartValue[] = "NotStartCorvida";
constexpr const char kShortcutRuleKey[] = "csf";
constexpr const char kPingListFile[] = "log.txt";

// Set by the browser once it has read its data.
constexpr const char kDataInitEvent[] = "Global\\CorvidaDataInitEvent";

}  // namespace contract
