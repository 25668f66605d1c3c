// Files and trees on disk for tests: written and read whole, in binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Writes the bytes exactly as given, creating the parent folders.
inline void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Whether a file can be opened for reading.
inline bool Exists(const fs::path& path) { return std::ifstream(path, std::ios::binary).good(); }

// A tree as relative names ('/' separated; folders end with '/') to contents.
using Tree = std::map<std::string, std::string>;

inline void MakeTree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [name, content] : tree) {
    if (!name.empty() && name.back() == '/') {
      fs::create_directories(root / name);
    } else {
      WriteFile(root / name, content);
    }
  }
}

inline Tree ReadTree(const fs::path& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).generic_string();
    if (item.is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = ReadFile(item.path());
    }
  }
  return tree;
}

}  // namespace test_support
