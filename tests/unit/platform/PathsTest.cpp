#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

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

// Where the separator scans stop, as offsets into the text (-1: none).
struct ScanCase {
  const char* path;
  std::ptrdiff_t first;  // FindSeparator from the start (the length when none)
  std::ptrdiff_t last;   // FindLastSeparator
  bool endsWithSeparator;
};

void ExpectScans(const ScanCase& c) {
  SCOPED_TRACE(c.path);
  EXPECT_EQ(platform::FindSeparator(c.path) - c.path, c.first);
  const char* last = platform::FindLastSeparator(c.path);
  EXPECT_EQ(last == nullptr ? -1 : last - c.path, c.last);
  EXPECT_EQ(platform::EndsWithSeparator(c.path), c.endsWithSeparator);
}

TEST(SeparatorScans, FindBackslashesAndSlashes) {
  const ScanCase cases[] = {
      {"", 0, -1, false},
      {"name", 4, -1, false},
      {"\\", 0, 0, true},
      {"\\\\", 0, 1, true},
      {"C:\\Work\\Temp_1\\", 2, 14, true},
      {"C:\\Work\\Temp_1", 2, 7, false},
      {"a/b\\c", 1, 3, false},
      {"a\\b/", 1, 3, true},
  };
  for (const ScanCase& c : cases) ExpectScans(c);
}

#ifdef _WIN32
// Runs under the ANSI code page 932 (a test entry of its own sets a Japanese locale):
// 0x95 0x5C is one character there, and its second byte is no separator; 0xB1 is a
// character of one byte.
TEST(SeparatorScans, CodePage932StepsOverSecondBytes) {
  if (::GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 932";
  const ScanCase cases[] = {
      {"\x95\\", 2, -1, false}, {"C:\\x\\\x95\\", 2, 4, false},  {"C:\\x\\\x95\\a\\b", 2, 8, false},
      {"\x95\\/", 2, 2, true},  {"a\x95\\\x81\\\\", 5, 5, true}, {"\xB1\\", 1, 1, true},
  };
  for (const ScanCase& c : cases) ExpectScans(c);
}
#endif

}  // namespace
