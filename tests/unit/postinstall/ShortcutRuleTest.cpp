/*
 * Runs rule strings through ParseShortcutRepairRule and checks the verdict and both folders. The
 * new folder comes first, both parts must be non-empty, and spaces are kept.
 */
#include <gtest/gtest.h>

#include <string>

#include "postinstall/ShortcutRule.h"

namespace {

using postinstall::ParseShortcutRepairRule;

struct RuleCase {
  const char* rule;
  bool valid;
  const char* newFolder;
  const char* oldFolder;
};

TEST(ShortcutRepairRule, SplitsAtTheFirstSemicolonOnly) {
  const RuleCase cases[] = {
      {"D:\\New\\;C:\\Old\\", true, "D:\\New\\", "C:\\Old\\"},
      {"D:\\New;C:\\Old", true, "D:\\New", "C:\\Old"},
      {"D:\\New\\;C:\\Old\\;X", true, "D:\\New\\", "C:\\Old\\;X"},
      {" D:\\New ; C:\\Old ", true, " D:\\New ", " C:\\Old "},
      {";C:\\Old\\", false, "", ""},
      {"D:\\New\\;", false, "", ""},
      {";", false, "", ""},
      {"", false, "", ""},
      {"D:\\New\\ C:\\Old\\", false, "", ""},
  };
  for (const RuleCase& c : cases) {
    // Fresh strings for each row, so a rejected rule must leave both empty. For example,
    // "D:\New\;" has no old folder, and its new folder must not leak out.
    std::string newFolder;
    std::string oldFolder;
    EXPECT_EQ(ParseShortcutRepairRule(c.rule, newFolder, oldFolder), c.valid) << c.rule;
    EXPECT_EQ(newFolder, c.newFolder) << c.rule;
    EXPECT_EQ(oldFolder, c.oldFolder) << c.rule;
  }
}

}  // namespace
