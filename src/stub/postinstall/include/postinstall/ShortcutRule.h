// The shortcut repair rule of the answer file: "new folder;previous folder".
#pragma once

#include <string>

namespace postinstall {

// Splits the rule at its first ';'. The previous folder keeps any further ';'. Neither
// part is trimmed. False (nothing to do) without a ';' or when either part is empty.
bool ParseShortcutRepairRule(const char* rule, std::string& newFolder, std::string& oldFolder);

}  // namespace postinstall
