/*
 * Checks how ReadPingList turns log.txt in a given folder into list entries, and which lines
 * IsPingAddress accepts as addresses to request. The line cases write their content to a scratch
 * folder and compare the whole list, so order, blanks and empty entries count. The file cases
 * cover a missing file, a folder given without its trailing separator, and a list that already
 * holds entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "postinstall/PingList.h"
#include "test_support/CaseNames.h"
#include "test_support/ScratchFolder.h"

namespace {

using postinstall::IsPingAddress;
using postinstall::PingList;
using postinstall::ReadPingList;

using test_support::ScratchFolder;

struct LinesCase {
  const char* label;
  std::string content;
  PingList expected;
};

class PingListLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(PingListLines, SplitsTheFileIntoEntries) {
  ScratchFolder base;
  base.Write("log.txt", GetParam().content);
  PingList pings;
  // The folder is passed with its trailing separator here; the PingListFile tests pass it without
  // one.
  ReadPingList((base.str() + "\\").c_str(), pings);
  EXPECT_EQ(pings, GetParam().expected);
}

// A line end closes an entry, so "\r\n" gives one empty entry while an empty file gives none, and
// text after the last line end is still an entry. In the split case 65535 'x' bytes fill offsets 0
// to 65534, which puts the CR at 65535, the last byte of a 64 KiB chunk, and the LF first in the
// next.
const LinesCase kLines[] = {
    {"empty file", "", {}},
    {"CR LF line ends leave no CR", "a\r\nb\r\n", {"a", "b"}},
    {"LF line ends, empty line, no final line end", "a\n\nb", {"a", "", "b"}},
    {"a lone CR is part of the line", "a\rb\r\nc\r", {"a\rb", "c\r"}},
    {"blanks are kept", "  http://h/p?q=1 \t\n", {"  http://h/p?q=1 \t"}},
    {"a single line end is one empty entry", "\r\n", {""}},
    {"only empty lines", "\n\n", {"", ""}},
    {"CR LF split across the read chunk",
     std::string(64 * 1024 - 1, 'x') + "\r\ny",
     {std::string(64 * 1024 - 1, 'x'), "y"}},
    {"a line longer than the read chunk",
     std::string(200 * 1024, 'z') + "\nend",
     {std::string(200 * 1024, 'z'), "end"}},
};

INSTANTIATE_TEST_SUITE_P(Content, PingListLines, ::testing::ValuesIn(kLines),
                         test_support::NameFromLabel());

TEST(PingListFile, MissingFileLeavesTheListAlone) {
  ScratchFolder base;
  PingList pings;
  ReadPingList(base.str().c_str(), pings);
  EXPECT_TRUE(pings.empty());
}

TEST(PingListFile, FolderWithoutTrailingSeparatorIsReadInside) {
  ScratchFolder base;
  base.Write("log.txt", "inside\n");
  // A file named like the folder plus "log.txt" must not be the one read.
  std::ofstream(base.str() + "log.txt", std::ios::binary) << "beside\n";
  PingList pings;
  ReadPingList(base.str().c_str(), pings);
  // This file lies beside the scratch folder, not in it, so removing the folder would leave it
  // behind.
  std::filesystem::remove(base.str() + "log.txt");
  EXPECT_EQ(pings, PingList{"inside"});
}

TEST(PingListFile, AppendsToWhatTheListHolds) {
  ScratchFolder base;
  base.Write("log.txt", "b\n");
  PingList pings{"a"};
  ReadPingList(base.str().c_str(), pings);
  EXPECT_EQ(pings, (PingList{"a", "b"}));
}

// Only absolute http and https addresses with a host are requested: other lines once
// crashed the network library on the ping thread.
TEST(IsPingAddress, TakesHttpAndHttpsAddressesWithAHostOnly) {
  const struct {
    const char* line;
    bool taken;
  } cases[] = {
      {"http://example.test/p?n=1", true},
      {"https://example.test", true},
      {"HTTP://Example.Test:8080/x", true},
      {"http://127.0.0.1:8000/ping?n=2&css=1", true},
      {"http://user@host/", true},
      {"http://[::1]:80/", true},
      {":", false},
      {":80", false},
      {"ftp:x", false},
      {"ftp://host/", false},
      {"", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"http://user@/", false},
      {"http://[]/", false},
      {"http:host", false},
      {" http://host/", false},
      {"file:///C:/x", false},
      {"http://ho st/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPingAddress(c.line), c.taken) << c.line;
}

}  // namespace
