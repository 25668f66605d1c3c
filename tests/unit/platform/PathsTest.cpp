#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"

namespace {

struct JoinCase {
  const char* folder;
  const char* name;
  const char* joined;
};

TEST(CombinePath, PutsExactlyOneBackslashBetween) {
  const JoinCase cases[] = {
      {"C:\\Work\\Temp_1234\\", "install_data", "C:\\Work\\Temp_1234\\install_data"},
      {"C:\\Work\\Temp_1234", "cv3_data", "C:\\Work\\Temp_1234\\cv3_data"},
      {"", "install_data", "install_data"},
  };
  for (const JoinCase& c : cases) {
    char out[2048] = {};
    ASSERT_TRUE(platform::CombinePath(out, sizeof(out), c.folder, c.name)) << c.folder;
    EXPECT_STREQ(out, c.joined);
  }
}

TEST(CombinePath, RefusesWhatDoesNotFitTheShellLimitAndLeavesNoText) {
  const std::string longFolder = "C:\\" + std::string(250, 'a');
  char out[2048];
  out[0] = 'x';
  EXPECT_FALSE(platform::CombinePath(out, sizeof(out), longFolder.c_str(), "install_data"));
  EXPECT_STREQ(out, "");
  const std::string fits = "C:\\" + std::string(200, 'a');
  EXPECT_TRUE(platform::CombinePath(out, sizeof(out), fits.c_str(), "install_data"));
}

TEST(AddBackslash, EndsAFolderTextWithOneBackslash) {
  char a[2048] = "C:\\x";
  ASSERT_TRUE(platform::AddBackslash(a, sizeof(a)));
  EXPECT_STREQ(a, "C:\\x\\");
  ASSERT_TRUE(platform::AddBackslash(a, sizeof(a)));
  EXPECT_STREQ(a, "C:\\x\\");
}

TEST(RemoveFileSpec, LeavesTheFolderOfAPath) {
  char a[2048] = "C:\\Dl\\setup.exe";
  platform::RemoveFileSpec(a);
  EXPECT_STREQ(a, "C:\\Dl");
  char root[2048] = "C:\\setup.exe";
  platform::RemoveFileSpec(root);
  EXPECT_STREQ(root, "C:\\");
}

}  // namespace
