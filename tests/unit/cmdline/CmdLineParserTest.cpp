/*
 * Feeds whole command lines to the parser and compares the complete set of options it stores, then
 * checks lookup, repeated parsing and the skipping of the program path. A minus or slash opens an
 * option, its name runs to the first colon or blank, and a value runs to a blank or, if quoted, to
 * the closing quote. Parse replaces what an earlier call stored, so one parser can be used again.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmdline/CmdLineParser.h"
#include "test_support/CaseNames.h"

namespace {

using Options = std::map<std::string, std::string>;

// Names in `expected` are in lower case however the command line writes them: "-OUT:A" is stored
// as "out", with its value "A" unchanged.
struct ParseCase {
  const char* label;
  const char* commandLine;
  Options expected;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, YieldsExactlyTheseOptions) {
  cmdline::CCmdLineParser parser;
  parser.Parse(GetParam().commandLine);
  // Compares the whole map, so an option too many fails as surely as a missing one.
  EXPECT_EQ(parser.Options(), GetParam().expected) << GetParam().commandLine;
}

// Outside an option the scan stops at any minus or slash, even within a word or quotes:
// "C:\a-b\prog.exe" in quotes yields an option named b\prog.exe" with the quote in its name.
const ParseCase kCases[] = {
    {"empty", "", {}},
    {"no option start", "setup.exe plain words", {}},
    {"flag and value", "-m -out:C:\\x.exe", {{"m", ""}, {"out", "C:\\x.exe"}}},
    {"only the first colon ends the name", "-out:C:\\a:b", {{"out", "C:\\a:b"}}},
    {"quoted value keeps blanks and case",
     "/OUT:\"C:\\Program Files\\a.exe\" -u",
     {{"out", "C:\\Program Files\\a.exe"}, {"u", ""}}},
    {"unquoted value stops at a blank", "-in:C:\\my dir\\a.exe", {{"in", "C:\\my"}}},
    {"missing closing quote runs to the end", "-in:\"C:\\x y", {{"in", "C:\\x y"}}},
    {"closing quote belongs to no token", "-in:\"C:\\x y\"-u", {{"in", "C:\\x y"}, {"u", ""}}},
    {"colon at the very end", "-out:", {{"out", ""}}},
    {"blank right behind the colon", "-out: word", {{"out", ""}}},
    {"empty quoted value", "-a:\"\" -b", {{"a", ""}, {"b", ""}}},
    {"first occurrence wins", "-out:a -out:b", {{"out", "a"}}},
    {"first occurrence wins across case", "-OUT:A -out:b", {{"out", "A"}}},
    {"lone minus stores nothing", "- -u", {{"u", ""}}},
    {"empty name consumes its value", "-:value -u", {{"u", ""}}},
    {"minus at the very end", "-u -", {{"u", ""}}},
    {"double minus", "--x", {{"-x", ""}}},
    {"a tab does not end a name", "-m\t-u", {{"m\t-u", ""}}},
    {"minus inside a program path", "\"C:\\a-b\\prog.exe\" -u", {{"b\\prog.exe\"", ""}, {"u", ""}}},
    {"slash inside a word", "a/b", {{"b", ""}}},
    {"minus inside a value starts nothing",
     "-out:C:\\x-u\\y -st",
     {{"out", "C:\\x-u\\y"}, {"st", ""}}},
    {"value given to a flag", "-st:yes", {{"st", "yes"}}},
    {"slash option", "/m /u", {{"m", ""}, {"u", ""}}},
    {"section-named option",
     "-m -.init:a.bin -.packet:b.bin -out:s.exe",
     {{"m", ""}, {".init", "a.bin"}, {".packet", "b.bin"}, {"out", "s.exe"}}},
    {"blank ends a flag", "-m  -u", {{"m", ""}, {"u", ""}}},
};

// Test names come from the labels, and googletest needs them unique within the suite, so a new row
// needs a label of its own.
INSTANTIATE_TEST_SUITE_P(CmdLine, ParseTable, ::testing::ValuesIn(kCases),
                         test_support::NameFromLabel());

TEST(CmdLineParser, LookupIgnoresCaseButValuesKeepIt) {
  cmdline::CCmdLineParser parser;
  parser.Parse("-Out:A");
  // Has to be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(parser.FindOption("OUT"), nullptr);
  EXPECT_EQ(*parser.FindOption("OUT"), "A");
  EXPECT_EQ(*parser.FindOption("out"), "A");
  EXPECT_EQ(parser.FindOption("in"), nullptr);
}

TEST(CmdLineParser, FlagIsPresentWithEmptyValue) {
  cmdline::CCmdLineParser parser;
  parser.Parse("-m");
  ASSERT_NE(parser.FindOption("m"), nullptr);
  // An empty value means the flag was given; a null pointer means it wasn't.
  EXPECT_TRUE(parser.FindOption("m")->empty());
}

TEST(CmdLineParser, SecondParseForgetsTheFirst) {
  cmdline::CCmdLineParser parser;
  parser.Parse("-m -out:x");
  parser.Parse("-u");
  EXPECT_EQ(parser.Options(), (Options{{"u", ""}}));
  parser.Parse("");
  EXPECT_TRUE(parser.Options().empty());
}

struct SkipCase {
  const char* commandLine;
  const char* rest;
};

// The blank behind the first token is kept. A leading blank makes that token empty, so " -u" comes
// back whole, and an unclosed quote takes everything.
TEST(SkipProgramPath, LeavesTheTextBehindTheFirstToken) {
  const SkipCase cases[] = {
      {"\"C:\\x-u y\\setup.exe\" -st", " -st"},
      {"\"C:\\x-m y\\setup.exe\"", ""},
      {"C:\\x-u\\setup.exe -st", " -st"},
      {"setup.exe", ""},
      {"\"C:\\unterminated -u", ""},
      {"", ""},
      {" -u", " -u"},
  };
  for (const SkipCase& c : cases) {
    EXPECT_STREQ(cmdline::SkipProgramPath(c.commandLine), c.rest) << c.commandLine;
  }
}

}  // namespace
