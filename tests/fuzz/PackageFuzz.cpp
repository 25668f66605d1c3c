// Feeds arbitrary bytes to the package checks and to the unpacking engine. Whatever the
// bytes say, nothing may be read or written outside the package, the output buffer or a
// target folder of the fuzzer's own.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "package/PackageCheck.h"
#include "package/PackageReader.h"
#include "package/UnpackPackage.h"
#include "platform/platform.h"

namespace {

// Bounds the memory of one run; larger claims are still checked, just not decoded.
constexpr std::uint32_t kDecodeLimit = 1u << 22;

// A private folder for the engine's output, removed when the fuzzer ends.
char gRoot[] = "/tmp/fuzz-package-XXXXXX";

const char* TargetRoot() {
  static const bool made = [] {
    if (mkdtemp(gRoot) == nullptr) abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(gRoot, ignored);
    });
    return true;
  }();
  (void)made;
  return gRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const platform::ByteView bytes(data, size);

  // The bytes as an unpacked stream behind an entry and file count.
  package::PackageHeader header{};
  if (bytes.ReadU32(0, header.entryCount) && bytes.ReadU32(4, header.fileCount)) {
    std::uint32_t longest = 0;
    (void)package::CheckEntryTable(bytes.From(8), header, longest);
  }

  // The bytes as a package: the single-threaded reading, then the engine itself.
  package::PackageReader reader(bytes);
  if (reader.CheckLayout() != package::PackageFault::kNone) return 0;
  if (reader.layout().header.unpackedTotal > kDecodeLimit) return 0;
  const package::PackageFault fault = package::DiagnosePackage(bytes, kDecodeLimit);
  const std::string target = std::string(TargetRoot()) + "/out/";
  const platform::Result result = package::UnpackPackage(bytes, target.c_str());
  // A refused package leaves nothing behind; an accepted one may still fail on a file (a
  // name used twice, a file where a folder goes), but never as a refusal.
  if (fault == package::PackageFault::kNoMemory) {
    // Out of memory is no verdict on the package.
  } else if (fault != package::PackageFault::kNone) {
    if (result.ok() || result.code() != package::FaultResult(fault).code()) abort();
    if (std::filesystem::exists(target)) abort();
  } else if (!result.ok() && (result.code() == platform::kErrorInvalidData ||
                              result.code() == platform::kErrorCrc)) {
    abort();
  }
  std::filesystem::remove_all(target);
  return 0;
}
