/*
 * Runs a program to its end with the given bytes as its standard input, or /dev/null when there
 * are none. The pipe is filled and its write end closed before the child is spawned; the parent
 * then waits for it. The Result covers starting and waiting only: a program that exits with 3
 * still gives success, with 3 in exitCode.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/run_program.h"
#include "posix_support.h"

extern char** environ;

namespace platform {

namespace {

// Both ends of a pipe, closed when it ends.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) close(end);
    }
  }
};

Result Failed(const char* what) {
  posix::SetLastErrorFromErrno(errno);
  return LastErrorResult(what);
}

}  // namespace

Result RunProgram(const std::vector<std::string>& arguments, const std::string& input,
                  int& exitCode) {
  exitCode = -1;
  if (arguments.empty() || arguments[0].empty() || input.size() > kMaxProgramInput) {
    return Result::Failure(kErrorInvalidParameter, "starting the program");
  }
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The input waits in the pipe before the program starts, so that it never blocks us and
  // no write can meet a reader that has gone.
  Pipe pipe;
  if (!input.empty()) {
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as descriptor
    // 0 does not inherit the flag.
    if (pipe2(pipe.ends, O_CLOEXEC) != 0) return Failed("creating the program's input");
    if (write(pipe.ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      return Failed("writing the program's input");
    }
    // With no write end left open, the program meets end of file after the last byte.
    close(pipe.ends[1]);
    pipe.ends[1] = -1;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return Failed("starting the program");
  const int actionResult =
      input.empty() ? posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)
                    : posix_spawn_file_actions_adddup2(&actions, pipe.ends[0], 0);
  pid_t child = 0;
  int spawned = actionResult;
  if (spawned == 0) {
    spawned = arguments[0].find('/') == std::string::npos
                  ? posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ)
                  : posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // The spawn calls return their error instead of setting errno, which Failed reads.
    errno = spawned;
    return Failed("cannot start");
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Failed("waiting for the program");
  }
  // A program ended by a signal gets the shell's form of code: signal 9 gives 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Success();
}

}  // namespace platform
