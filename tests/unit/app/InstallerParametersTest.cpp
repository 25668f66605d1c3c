#include <gtest/gtest.h>

#include <string>

#include "app/InstallerParameters.h"

namespace {

struct Case {
  const char* commandLine;
  const char* ownPath;
  const char* parameters;
};

TEST(RemoveOwnPath, TakesTheStubsPathOutOfItsCommandLine) {
  const Case cases[] = {
      // The shell starts programs with their path quoted.
      {"\"C:\\Dl\\setup.exe\" -lang 2", "C:\\Dl\\setup.exe", " -lang 2"},
      {"\"C:\\Dl\\setup.exe\"", "C:\\Dl\\setup.exe", ""},
      {"\"C:\\Dl\\setup.exe\" -st -out:C:\\x", "C:\\Dl\\setup.exe", " -st -out:C:\\x"},
      // Unquoted at the start: the path and its separating blank, nothing of the rest.
      {"C:\\Dl\\setup.exe -lang 2", "C:\\Dl\\setup.exe", "-lang 2"},
      {"C:\\Dl\\setup.exe", "C:\\Dl\\setup.exe", ""},
      // Not verbatim (relative start, other letter case): everything stays.
      {"setup.exe -lang 2", "C:\\Dl\\setup.exe", "setup.exe -lang 2"},
      {"\"c:\\dl\\SETUP.exe\" -x", "C:\\Dl\\setup.exe", "\"c:\\dl\\SETUP.exe\" -x"},
      // Only the first occurrence goes.
      {"\"C:\\a.exe\" -in:C:\\a.exe", "C:\\a.exe", " -in:C:\\a.exe"},
      // A missing closing quote at the end is clamped to the text.
      {"\"C:\\a.exe", "C:\\a.exe", ""},
      // Blanks alone behind the path (some systems end the line with one) are no
      // parameters; blanks around real ones are the user's and stay.
      {"\"C:\\Dl\\setup.exe\" ", "C:\\Dl\\setup.exe", ""},
      {"\"C:\\Dl\\setup.exe\" \t  ", "C:\\Dl\\setup.exe", ""},
      {"C:\\Dl\\setup.exe  ", "C:\\Dl\\setup.exe", ""},
      {"\"C:\\Dl\\setup.exe\" -x ", "C:\\Dl\\setup.exe", " -x "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::RemoveOwnPath(c.commandLine, c.ownPath), c.parameters) << c.commandLine;
  }
}

}  // namespace
