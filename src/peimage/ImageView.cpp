#include "peimage/ImageView.h"

#include <cstring>

#include "platform/platform.h"

namespace peimage {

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

// The refusals for one section: raw data past the file, or addresses and sizes that no
// longer fit 32 bits once rounded up to the alignments (the model's alignment, its
// SizeOfImage and its layout must stay within 32 bits).
ImageFault SectionFault(const SectionHeader& s, std::uint64_t fileSize, std::uint32_t fa,
                        std::uint32_t sa) {
  if (static_cast<std::uint64_t>(s.PointerToRawData) + s.SizeOfRawData > fileSize) {
    return ImageFault::kRawDataOutside;
  }
  if (RoundUp(s.PointerToRawData, fa) + RoundUp(s.SizeOfRawData, fa) > kMax32 ||
      RoundUp(s.VirtualAddress, sa) + RoundUp(s.VirtualSize, sa) > kMax32) {
    return ImageFault::kSectionBeyond32Bits;
  }
  return ImageFault::kNone;
}

}  // namespace

const char* ImageFaultName(ImageFault fault) {
  switch (fault) {
    case ImageFault::kNone:
      return "none";
    case ImageFault::kEmpty:
      return "empty file";
    case ImageFault::kTooLarge:
      return "file of 4 GiB or more";
    case ImageFault::kNoDosHeader:
      return "file shorter than a DOS header";
    case ImageFault::kBadDosSignature:
      return "no MZ signature";
    case ImageFault::kNegativeNtOffset:
      return "negative offset of the NT headers";
    case ImageFault::kNtHeadersOutside:
      return "NT headers past the end of the file";
    case ImageFault::kBadNtSignature:
      return "no PE signature";
    case ImageFault::kUnknownOptionalMagic:
      return "optional header neither PE32 nor PE32+";
    case ImageFault::kOddOptionalHeaderSize:
      return "optional header of a size other than the standard one";
    case ImageFault::kTooManySections:
      return "more than 20 sections";
    case ImageFault::kTableOutside:
      return "section table past the end of the file";
    case ImageFault::kBadFileAlignment:
      return "file alignment not a power of two up to 64 KiB";
    case ImageFault::kBadSectionAlignment:
      return "section alignment not a power of two";
    case ImageFault::kRawDataOutside:
      return "section raw data past the end of the file";
    case ImageFault::kSectionBeyond32Bits:
      return "section offsets or sizes beyond 32 bits once aligned";
  }
  return "unknown";
}

void ImageView::Clear() { *this = ImageView(); }

Result ImageView::Refuse(ImageFault fault) {
  Clear();
  fault_ = fault;
  if (fault == ImageFault::kEmpty) return Result::Failure(kEmpty, "Reading the image");
  return Result::Failure(kBadExeFormat, "Reading the image");
}

Result ImageView::Parse(ByteView file) {
  Clear();
  if (file.empty()) return Refuse(ImageFault::kEmpty);
  if (file.size() > kMax32) return Refuse(ImageFault::kTooLarge);

  pe::DosHeader dos;
  if (file.data() == nullptr || !ReadStruct(file, 0, dos)) return Refuse(ImageFault::kNoDosHeader);
  if (dos.e_magic != pe::kDosMagic) return Refuse(ImageFault::kBadDosSignature);
  if (dos.e_lfanew < 0) return Refuse(ImageFault::kNegativeNtOffset);
  const auto ntOffset = static_cast<std::uint64_t>(dos.e_lfanew);

  std::uint32_t signature = 0;
  pe::FileHeader fileHeader;
  std::uint16_t magic = 0;
  const std::uint64_t optionalOffset = ntOffset + 4 + sizeof(pe::FileHeader);
  // e_lfanew is below 2 GiB, so these offsets fit a 32-bit size_t.
  if (!file.ReadU32(static_cast<std::size_t>(ntOffset), signature)) {
    return Refuse(ImageFault::kNtHeadersOutside);
  }
  if (signature != pe::kNtSignature) return Refuse(ImageFault::kBadNtSignature);
  if (!ReadStruct(file, ntOffset + 4, fileHeader) ||
      !file.ReadU16(static_cast<std::size_t>(optionalOffset), magic)) {
    return Refuse(ImageFault::kNtHeadersOutside);
  }
  bool plus = false;
  if (magic == pe::kOptionalMagicPe32Plus) {
    plus = true;
  } else if (magic != pe::kOptionalMagicPe32) {
    return Refuse(ImageFault::kUnknownOptionalMagic);
  }
  const std::uint32_t ntSize = plus ? sizeof(pe::NtHeaders64) : sizeof(pe::NtHeaders32);
  // The table is taken to follow a standard optional header; with any other size it would
  // be misread here and overwritten when the model writes the image.
  if (fileHeader.SizeOfOptionalHeader != ntSize - 4 - sizeof(pe::FileHeader)) {
    return Refuse(ImageFault::kOddOptionalHeaderSize);
  }
  const unsigned count = fileHeader.NumberOfSections;
  if (count > kMaxViewSections) return Refuse(ImageFault::kTooManySections);
  const std::uint64_t tableOffset = ntOffset + ntSize;
  ByteView table;
  if (tableOffset > file.size() ||
      !file.Slice(static_cast<std::size_t>(tableOffset), sizeof(SectionHeader) * count, table)) {
    return Refuse(ImageFault::kTableOutside);
  }

  // Both lie inside the optional header, which ends before the table.
  std::uint32_t sa = 0;
  std::uint32_t fa = 0;
  if (!file.ReadU32(static_cast<std::size_t>(optionalOffset + kSectionAlignmentOffset), sa) ||
      !file.ReadU32(static_cast<std::size_t>(optionalOffset + kFileAlignmentOffset), fa)) {
    return Refuse(ImageFault::kNtHeadersOutside);
  }
  if (!IsPowerOfTwo(fa) || fa > kMaxFileAlignment) return Refuse(ImageFault::kBadFileAlignment);
  if (!IsPowerOfTwo(sa)) return Refuse(ImageFault::kBadSectionAlignment);

  for (unsigned i = 0; i < count; ++i) {
    if (!ReadStruct(table, std::uint64_t{sizeof(SectionHeader)} * i, sections_[i])) {
      return Refuse(ImageFault::kTableOutside);
    }
    const ImageFault fault = SectionFault(sections_[i], file.size(), fa, sa);
    if (fault != ImageFault::kNone) return Refuse(fault);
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
