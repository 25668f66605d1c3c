// A fresh folder under the temporary folder for one test, removed with its contents.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<unsigned> counter{0};
    // Null when no test is running, so a ScratchFolder must be created within a test, not as a
    // global.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The counter separates folders within one process, and the process id separates test
    // processes running at once.
    std::string name = std::string("setupkit-") + info->name() + "-" + std::to_string(counter++) +
                       "-" + std::to_string(Pid());
    // Names of parameterized tests contain '/', which would nest the folder and leave its parent
    // behind after removal.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    // An earlier process with the same id may have left a folder of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload does not throw on failure; an exception leaving the destructor would
    // end the test program.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would delete the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes bytes exactly as given (binary), creating parent folders.
  void Write(const std::string& relative, const std::string& bytes) const {
    // An absolute `relative` would replace path_ here and write outside the scratch folder.
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }

 private:
  static unsigned long Pid();
  std::filesystem::path path_;
};

#ifdef _WIN32
#include <windows.h>
inline unsigned long ScratchFolder::Pid() { return GetCurrentProcessId(); }
#else
#include <unistd.h>
inline unsigned long ScratchFolder::Pid() { return static_cast<unsigned long>(getpid()); }
#endif
