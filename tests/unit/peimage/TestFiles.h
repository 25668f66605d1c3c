// Scratch files for the image model's tests, in the test's working folder so that the
// same paths work natively and under Wine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_pe {

// A file name unique to the running test; the file is removed when this goes away.
class ScratchFile {
 public:
  explicit ScratchFile(const char* tag) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("pe_") + info->test_suite_name() + "_" + info->name() + "_" + tag;
    for (char& c : path_) {
      if (c == '/') c = '_';
    }
    std::remove(path_.c_str());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const char* path() const { return path_.c_str(); }
  void Write(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void Write(const std::string& text) const {
    Write(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  bool Exists() const { return std::ifstream(path_, std::ios::binary).good(); }
  std::vector<std::uint8_t> Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace testing_pe
