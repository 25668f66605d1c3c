#include "peimage/ImageView.h"

#include <cstring>

#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace peimage {

static_assert(kMaxViewSections == MaxSections, "the view and the model hold the same images");

namespace {

using platform::ByteView;
using platform::Result;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// The same limit as the model's: a larger alignment lets a tiny file claim huge bodies.
constexpr std::uint32_t kMaxFileAlignment = 0x10000;
// ERROR_BAD_EXE_FORMAT and ERROR_EMPTY, as the model reports them.
constexpr platform::ErrorCode kBadExeFormat = platform::kErrorBadExeFormat;
constexpr platform::ErrorCode kEmpty = platform::kErrorEmpty;

// Where the alignments lie in the optional header: the same place for PE32 and PE32+.
constexpr std::size_t kSectionAlignmentOffset = 32;
constexpr std::size_t kFileAlignmentOffset = 36;

Result NotPe() { return Result::Failure(kBadExeFormat, "Reading the image"); }

bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint64_t RoundUp(std::uint64_t x, std::uint32_t alignment) {
  return (x + alignment - 1) / alignment * alignment;
}

// Copies a packed header out of checked bytes.
template <typename T>
bool ReadStruct(ByteView bytes, std::uint64_t offset, T& out) {
  ByteView slice;
  if (offset > bytes.size() || !bytes.Slice(static_cast<std::size_t>(offset), sizeof(T), slice)) {
    return false;
  }
  std::memcpy(&out, slice.data(), sizeof(T));
  return true;
}

// The model's refusals for one section: raw data past the file, or addresses and sizes
// that no longer fit 32 bits once rounded up to the alignments.
bool SectionFits(const SectionHeader& s, std::uint64_t fileSize, std::uint32_t fa,
                 std::uint32_t sa) {
  const bool rawFits = static_cast<std::uint64_t>(s.PointerToRawData) + s.SizeOfRawData <= fileSize;
  const bool alignedFits =
      RoundUp(s.PointerToRawData, fa) + RoundUp(s.SizeOfRawData, fa) <= kMax32 &&
      RoundUp(s.VirtualAddress, sa) + RoundUp(s.VirtualSize, sa) <= kMax32;
  return rawFits && alignedFits;
}

}  // namespace

void ImageView::Clear() { *this = ImageView(); }

Result ImageView::Parse(ByteView file) {
  Clear();
  if (file.empty()) return Result::Failure(kEmpty, "Reading the image");
  // Every offset of the format is 32 bits wide.
  if (file.data() == nullptr || file.size() > kMax32) return NotPe();

  pe::DosHeader dos;
  if (!ReadStruct(file, 0, dos)) return NotPe();
  if (dos.e_magic != pe::kDosMagic || dos.e_lfanew < 0) return NotPe();
  const auto ntOffset = static_cast<std::uint64_t>(dos.e_lfanew);

  std::uint32_t signature = 0;
  pe::FileHeader fileHeader;
  std::uint16_t magic = 0;
  const std::uint64_t optionalOffset = ntOffset + 4 + sizeof(pe::FileHeader);
  // e_lfanew is below 2 GiB, so these offsets fit a 32-bit size_t.
  if (!file.ReadU32(static_cast<std::size_t>(ntOffset), signature) ||
      signature != pe::kNtSignature || !ReadStruct(file, ntOffset + 4, fileHeader) ||
      !file.ReadU16(static_cast<std::size_t>(optionalOffset), magic)) {
    return NotPe();
  }
  bool plus = false;
  if (magic == pe::kOptionalMagicPe32Plus) {
    plus = true;
  } else if (magic != pe::kOptionalMagicPe32) {
    return NotPe();
  }
  const std::uint32_t ntSize = plus ? sizeof(pe::NtHeaders64) : sizeof(pe::NtHeaders32);
  // The model takes the table to follow a standard optional header.
  if (fileHeader.SizeOfOptionalHeader != ntSize - 4 - sizeof(pe::FileHeader)) return NotPe();
  const unsigned count = fileHeader.NumberOfSections;
  if (count > kMaxViewSections) return NotPe();
  const std::uint64_t tableOffset = ntOffset + ntSize;
  ByteView table;
  if (tableOffset > file.size() ||
      !file.Slice(static_cast<std::size_t>(tableOffset), sizeof(SectionHeader) * count, table)) {
    return NotPe();
  }

  std::uint32_t sa = 0;
  std::uint32_t fa = 0;
  if (!file.ReadU32(static_cast<std::size_t>(optionalOffset + kSectionAlignmentOffset), sa) ||
      !file.ReadU32(static_cast<std::size_t>(optionalOffset + kFileAlignmentOffset), fa)) {
    return NotPe();
  }
  if (!IsPowerOfTwo(fa) || fa > kMaxFileAlignment || !IsPowerOfTwo(sa)) return NotPe();

  for (unsigned i = 0; i < count; ++i) {
    if (!ReadStruct(table, std::uint64_t{sizeof(SectionHeader)} * i, sections_[i]) ||
        !SectionFits(sections_[i], file.size(), fa, sa)) {
      Clear();
      return NotPe();
    }
  }

  file_ = file;
  parsed_ = true;
  pe32Plus_ = plus;
  dosHeader_ = dos;
  fileHeader_ = fileHeader;
  fileAlignment_ = fa;
  sectionAlignment_ = sa;
  sectionCount_ = count;
  return platform::Success();
}

int ImageView::FindSection(const char* name) const {
  for (unsigned i = 0; i < sectionCount_; ++i) {
    if (std::strncmp(reinterpret_cast<const char*>(sections_[i].Name), name,
                     sizeof(sections_[i].Name)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

ByteView ImageView::SectionBytes(unsigned i) const {
  if (i >= sectionCount_) return ByteView();
  const SectionHeader& s = sections_[i];
  const ByteView from = file_.From(s.PointerToRawData);
  ByteView bytes;
  if (!from.Slice(0, s.SizeOfRawData < from.size() ? s.SizeOfRawData : from.size(), bytes)) {
    return ByteView();
  }
  return bytes;
}

}  // namespace peimage
