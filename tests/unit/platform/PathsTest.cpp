#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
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
// Runs under the ANSI code page 932 (a test entry of its own sets a Japanese locale): paths
// are UTF-8 whatever the code page, so a byte that would lead a double-byte character there
// (0xE8, 0x81, 0x95) never hides the separator behind it.
TEST(SeparatorScans, CodePage932ScansUtf8ByBytes) {
  if (::GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 932";
  const ScanCase cases[] = {
      {"\xE8\xA1\xA8\\", 3, 3, true},          // the character U+8868, then a separator
      {"C:\\\xC3\x81\\a", 2, 5, false},        // U+00C1, whose second byte is 0x81
      {"\xD0\x94\\\xD0\x95\\b", 2, 5, false},  // two Cyrillic letters
      {"a\xE8\xA1\xA8/", 4, 4, true},
  };
  for (const ScanCase& c : cases) ExpectScans(c);
}
#endif

// Device names in one component, with the superscript digits in the Western code pages'
// bytes (0xB9 is one, 0xB2 two, 0xB3 three) and in UTF-8 (0xC2 0xB9 is one, as a path
// gives it); 0xBC (a quarter) is no digit.
TEST(IsDeviceName, NamesEveryDeviceAndNothingElse) {
  struct Case {
    const char* component;
    bool device;
  } cases[] = {
      {"CON", true},
      {"nul.txt", true},
      {"com0 .tar.gz", true},
      {"LPT9", true},
      {"CONIN$", true},
      {"conout$.log", true},
      {"Clock$", true},
      {"COM\xB9", true},
      {"lpt\xB3.txt", true},
      {"Com\xB2 .x", true},
      {"CONIN", false},
      {"CONOUT$$", false},
      {"CLOCK", false},
      {"COM10", false},
      {"COM\xBC", false},
      {"COM4\xB9", false},
      {"LPT", false},
      {"xnul", false},
      {"", false},
      {"COMx", false},
      {"COM\xC2\xB9", true},
      {"lpt\xC2\xB3.log", true},
  };
#ifdef _WIN32
  if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 1252";
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsDeviceName(c.component, std::strlen(c.component)), c.device)
        << c.component;
  }
}

#ifndef _WIN32
// Without the target's code page, a double-byte character after COM or LPT may be a
// superscript there.
TEST(IsDeviceName, TakesAnyDoubleByteCharacterForASuperscriptWithoutTheCodePage) {
  EXPECT_TRUE(platform::IsDeviceName("COM\x82\x50", 5));
  EXPECT_FALSE(platform::IsDeviceName("COM\x82\x50x", 6));
  EXPECT_FALSE(platform::IsDeviceName("COM1\x82", 5));
}
#endif

}  // namespace
