#include "postinstall/PingList.h"

#include <cstdint>
#include <new>
#include <string>

#include "contract/Contract.h"
#include "platform/guard.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace postinstall {

namespace {

constexpr std::uint32_t kReadChunk = 64 * 1024;

std::string PingListPath(const char* baseFolder) {
  std::string path = baseFolder;
  if (!platform::EndsWithSeparator(path.c_str())) path += '\\';
  path += contract::kPingListFile;
  return path;
}

// Splits the bytes into lines as a text-mode read does: CR LF becomes a line end, so
// only a CR right before an LF is dropped.
class LineSplitter {
 public:
  explicit LineSplitter(PingList& pings) : pings_(pings) {}

  void Feed(const char* data, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n') {
        pings_.push_back(std::move(line_));
        line_.clear();
        pendingCr_ = false;
        continue;
      }
      if (pendingCr_) line_ += '\r';
      pendingCr_ = (c == '\r');
      if (!pendingCr_) line_ += c;
    }
  }

  // A last line without a line end still counts; a final line end adds nothing.
  void Finish() {
    if (pendingCr_) line_ += '\r';
    if (!line_.empty()) pings_.push_back(std::move(line_));
    line_.clear();
    pendingCr_ = false;
  }

 private:
  PingList& pings_;
  std::string line_;
  bool pendingCr_ = false;
};

}  // namespace

void ReadPingList(const char* baseFolder, PingList& pings) {
  if (baseFolder == nullptr) return;
  platform::File file;
  // Shared read and write: the installer or a scanner may still hold the file open.
  if (!file.OpenForReadShared(PingListPath(baseFolder).c_str())) return;

  std::vector<char> buffer(kReadChunk);
  LineSplitter splitter(pings);
  // Out of memory (where the build has exceptions) counts as a read error: the lines
  // already taken stay.
  platform::GuardedCall(
      [&] {
        for (;;) {
          std::uint32_t done = 0;
          if (!file.Read(buffer.data(), kReadChunk, done) || done == 0) break;
          splitter.Feed(buffer.data(), done);
        }
        splitter.Finish();
        return true;
      },
      false);
}

bool IsPingAddress(const std::string& line) {
  std::size_t at = 0;
  const auto startsWith = [&line](const char* scheme) {
    const std::size_t length = std::char_traits<char>::length(scheme);
    if (line.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (startsWith("http://")) {
    at = 7;
  } else if (startsWith("https://")) {
    at = 8;
  } else {
    return false;
  }
  // The authority runs to the path, query or fragment; the host follows any user part
  // and ends at the port (a bracketed IPv6 host at its bracket).
  std::size_t end = line.find_first_of("/?#", at);
  if (end == std::string::npos) end = line.size();
  const std::size_t user = line.rfind('@', end == 0 ? 0 : end - 1);
  if (user != std::string::npos && user >= at) at = user + 1;
  if (at < end && line[at] == '[') {
    const std::size_t close = line.find(']', at);
    return close != std::string::npos && close < end && close > at + 1;
  }
  const std::size_t port = line.find(':', at);
  const std::size_t hostEnd = port != std::string::npos && port < end ? port : end;
  if (hostEnd == at) return false;
  for (std::size_t i = at; i < hostEnd; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

std::string WithoutQuery(const std::string& address) {
  return address.substr(0, address.find_first_of("?#"));
}

}  // namespace postinstall
