// A fresh folder under the temporary folder for one test, removed with its contents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_support/CaseNames.h"
#include "test_support/Files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace test_support {

class ScratchFolder {
 public:
  // Named after the running test, this process and a count, so that tests running at
  // once, in one program or in several, never share a folder; a folder of the same name
  // left by an earlier run is removed first.
  ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? std::string(info->test_suite_name()) + "-" + info->name()
                                       : std::string("no-test");
    // Long case labels would eat into the path limits that some tests approach.
    test.resize(std::min<std::size_t>(test.size(), 64));
    path_ = fs::temp_directory_path() / ("setupkit-" + CaseName(test) + "-" +
                                         std::to_string(Pid()) + "-" + std::to_string(counter++));
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of an entry in this folder, as a string for APIs that take one.
  std::string File(const std::string& relative) const { return (path_ / relative).string(); }
  // A folder path as the engine takes it: native separators and a trailing backslash.
  std::string Target(const std::string& relative) const { return File(relative) + "\\"; }

  void Write(const std::string& relative, const std::string& bytes) const {
    WriteFile(path_ / relative, bytes);
  }

 private:
  static unsigned long Pid() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
  }

  fs::path path_;
};

}  // namespace test_support
