/*
 * Chooses the stub file a command works from and reads the version out of a stub. ChooseStub takes
 * an explicit path as given; otherwise it settles the architecture and lets FindDefaultStub probe
 * two places worked out from the tool's own path. StubVersion is independent of that choice and
 * searches the resource section of whatever image it is handed. The lookups report failure as an
 * empty string, and ChooseStub turns that into a message and an exit code.
 */
#include "setupkit/Stubs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "peimage/PeImage.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace setupkit {

namespace {

// VS_FIXEDFILEINFO starts with this signature and the structure version 1.0.
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kFixedInfoVersion = 0x00010000;
// The structure is thirteen 32-bit words long.
constexpr std::uint32_t kFixedInfoSize = 52;

// Reads little-endian byte by byte, so neither the host's byte order nor the alignment of p
// matters: BD 04 EF FE gives 0xFEEF04BD.
std::uint32_t Word32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string ParentOf(const std::string& path) {
  const char* slash = platform::FindLastSeparator(path.c_str());
  // A folder right under the root has the parent "", so appending still gives a path from the
  // root: /bin leads to /share.
  return slash == nullptr ? std::string(".")
                          : path.substr(0, static_cast<std::size_t>(slash - path.c_str()));
}

bool IsReadableFile(const std::string& path) {
  // Tested first because on some systems fopen opens a folder for reading without an error.
  if (platform::IsFolder(path.c_str())) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

const char* ArchName(StubArch arch) { return arch == StubArch::kX64 ? "x64" : "i686"; }

bool ParseArch(const std::string& text, StubArch& arch) {
  if (text == "i686") {
    arch = StubArch::kI686;
    return true;
  }
  if (text == "x64") {
    arch = StubArch::kX64;
    return true;
  }
  return false;
}

std::string FindDefaultStub(StubArch arch) {
  const std::string self = platform::OwnExecutablePath();
  if (self.empty()) return std::string();
  const std::string bin = ParentOf(self);
  const std::string installed =
      ParentOf(bin) + "/share/setupkit/setupstub-" + ArchName(arch) + ".exe";
  if (IsReadableFile(installed)) return installed;
  // bin is build/PRESET/src/tools/setupkit: four levels below build/.
  std::string build = bin;
  // From /w/build/linux/src/tools/setupkit this arrives at /w/build, and the x64 stub is then
  // sought at /w/build/win64/src/app/setupstub.exe.
  for (int i = 0; i < 4; ++i) build = ParentOf(build);
  const std::string built =
      build + (arch == StubArch::kX64 ? "/win64" : "/win32") + "/src/app/setupstub.exe";
  if (IsReadableFile(built)) return built;
  return std::string();
}

int ChooseStub(const Arguments& args, const char* command, std::string& path) {
  const std::string* stub = args.Value("stub");
  const std::string* archText = args.Value("arch");
  if (stub != nullptr && archText != nullptr) {
    std::fprintf(stderr, "setupkit %s: give --stub or --arch, not both\n", command);
    return kExitUsage;
  }
  if (stub != nullptr) {
    // Taken without a look at whether the file exists or can be read.
    path = *stub;
    return -1;
  }
  StubArch arch = StubArch::kI686;
  if (archText != nullptr && !ParseArch(*archText, arch)) {
    std::fprintf(stderr, "setupkit %s: unknown architecture '%s' (i686 or x64)\n", command,
                 archText->c_str());
    return kExitUsage;
  }
  path = FindDefaultStub(arch);
  if (path.empty()) {
    std::fprintf(stderr,
                 "setupkit %s: no %s stub installed beside the tool; name one with --stub\n",
                 command, ArchName(arch));
    return kExitFailed;
  }
  return -1;
}

std::string StubVersion(const std::string& path) {
  peimage::PeImage image;
  if (!image.Load(path.c_str())) return std::string();
  const int index = image.FindSection(".rsrc");
  if (index < 0) return std::string();
  const std::uint8_t* body = image.SectionBody(static_cast<unsigned>(index));
  const std::uint32_t size = image.SectionBodySize(static_cast<unsigned>(index));
  // The structure is 32-bit aligned inside the VS_VERSIONINFO block.
  for (std::uint32_t at = 0; size >= kFixedInfoSize && at <= size - kFixedInfoSize; at += 4) {
    // The loop tests the size first, because size - kFixedInfoSize would wrap for a shorter
    // section. Both words must match, so that a chance signature in other resource data is less
    // likely to be taken for the structure.
    if (Word32(body + at) != kFixedInfoSignature || Word32(body + at + 4) != kFixedInfoVersion) {
      continue;
    }
    const std::uint32_t high = Word32(body + at + 8);
    const std::uint32_t low = Word32(body + at + 12);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
           std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
  }
  return std::string();
}

}  // namespace setupkit
