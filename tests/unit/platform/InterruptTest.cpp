#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/safe_files.h"
#include "test_support/ScratchFolder.h"

namespace {

// An interrupted tool leaves no partial output: the file being written is removed, and
// the process still ends by the signal, as its caller expects.
TEST(RemoveOnInterrupt, RemovesTheFileAndEndsByTheSignal) {
  const test_support::ScratchFolder scratch;
  const std::string path = scratch.File("output.tmp");
  const std::string kept = scratch.File("kept.tmp");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::ofstream(path) << "partial";
    std::ofstream(kept) << "finished";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      { const platform::RemoveOnInterrupt done_with_it(kept); }
      const platform::RemoveOnInterrupt guard(path);
      ::raise(signal);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_TRUE(std::ifstream(kept).good());
    std::remove(kept.c_str());
  }
}

}  // namespace
#endif
