/*
 * Cuts the repair rule in two at its first semicolon and accepts it when neither part is empty.
 */
#include "postinstall/ShortcutRule.h"

#include <cstring>

namespace postinstall {

bool ParseShortcutRepairRule(const char* rule, std::string& newFolder, std::string& oldFolder) {
  if (rule == nullptr) return false;
  const char* separator = std::strchr(rule, ';');
  if (separator == nullptr) return false;
  std::string before(rule, static_cast<std::size_t>(separator - rule));
  std::string after(separator + 1);
  if (before.empty() || after.empty()) return false;
  // The outputs are written last, so a rejected rule leaves both untouched.
  newFolder = std::move(before);
  oldFolder = std::move(after);
  return true;
}

}  // namespace postinstall
