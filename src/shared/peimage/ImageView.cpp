/*
 * Checks the headers of a PE file and keeps copies of them for later questions about directories
 * and sections. Parse reads through a byte source with bounds checks, from the DOS header to the
 * section table, and fills the members once every check has passed. A refusal clears the view and
 * records an ImageFault, while a failed read returns the system's error instead. The accessors
 * then work on the kept copies, relying on what Parse refused.
 */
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

// Subtracting 1 flips the lowest set bit and those below it: 0x200 & 0x1FF is 0, but 0x300 & 0x2FF
// is 0x200. Zero is refused too, so an accepted alignment can be divided by.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The alignment must not be 0. For example, 0x201 at alignment 0x200 gives 0x400, and 0x400 stays
// 0x400.
std::uint64_t RoundUp(std::uint64_t x, std::uint32_t alignment) {
  return (x + alignment - 1) / alignment * alignment;
}

// Reads header bytes at checked offsets. A range past the end of the file is a refusal
// (false, no error); a read that failed is kept in `error`, and the parse returns it.
class HeaderReader {
 public:
  explicit HeaderReader(const platform::ByteSource& file) : file_(file), size_(file.Size()) {}

  template <typename T>
  bool Read(std::uint64_t offset, T& out) {
    return ReadBytes(offset, &out, sizeof(T));
  }
  bool ReadBytes(std::uint64_t offset, void* out, std::size_t size) {
    // Compared by subtraction, since offset + size could wrap around. The first test keeps size_ -
    // offset from going below zero.
    if (offset > size_ || size > size_ - offset) return false;
    error_ = file_.ReadAt(offset, out, size);
    return error_.ok();
  }
  bool Failed() const { return !error_.ok(); }
  const Result& Error() const { return error_; }

 private:
  const platform::ByteSource& file_;
  std::uint64_t size_;
  Result error_ = platform::Success();
};

// The refusals for one section: raw data past the file, or addresses and sizes that no
// longer fit 32 bits once rounded up to the alignments (the model's alignment, its
// SizeOfImage and its layout must stay within 32 bits).
ImageFault SectionFault(const pe::SectionHeader& s, std::uint64_t fileSize, std::uint32_t fa,
                        std::uint32_t sa) {
  // Widened before adding, because two 32-bit values can wrap to a small sum that would pass.
  if (static_cast<std::uint64_t>(s.PointerToRawData) + s.SizeOfRawData > fileSize) {
    return ImageFault::kRawDataOutside;
  }
  // Rounding alone can leave 32 bits: an offset of 0xFFFFFE01 at alignment 0x200 becomes
  // 0x100000000.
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
  // The switch has no default, so a compiler can warn about an enumerator left out; a value
  // outside the enumeration ends here.
  return "unknown";
}

void ImageView::Clear() { *this = ImageView(); }

Result ImageView::FailRead(const Result& failed) {
  Clear();
  return failed;
}

Result ImageView::Refuse(ImageFault fault) {
  // Clear resets the fault as well, so it has to run before the new one is stored.
  Clear();
  fault_ = fault;
  if (fault == ImageFault::kEmpty) return Result::Failure(kEmpty, "Reading the image");
  return Result::Failure(kBadExeFormat, "Reading the image");
}

Result ImageView::Parse(ByteView file) {
  if (file.data() == nullptr && !file.empty()) return Refuse(ImageFault::kNoDosHeader);
  // The temporary source ends with this statement. The view keeps the caller's bytes without
  // copying them, so they must outlive it.
  const Result parsed = Parse(platform::MemorySource(file));
  if (parsed) file_ = file;
  return parsed;
}

Result ImageView::Parse(const platform::ByteSource& source) {
  // From here on the results are held in locals until every check has passed, so a failed parse
  // leaves an empty view, not a mix of two images.
  Clear();
  const std::uint64_t fileSize = source.Size();
  if (fileSize == 0) return Refuse(ImageFault::kEmpty);
  if (fileSize > kMax32) return Refuse(ImageFault::kTooLarge);
  HeaderReader file(source);
  // A read that failed is the system's failure, not a verdict on the image.
  const auto refuse = [this, &file](ImageFault fault) {
    return file.Failed() ? FailRead(file.Error()) : Refuse(fault);
  };

  pe::DosHeader dos;
  if (!file.Read(0, dos)) return refuse(ImageFault::kNoDosHeader);
  if (dos.e_magic != pe::kDosMagic) return Refuse(ImageFault::kBadDosSignature);
  // The offset is signed in the header; a negative one would turn into a huge value when widened
  // below.
  if (dos.e_lfanew < 0) return Refuse(ImageFault::kNegativeNtOffset);
  const auto ntOffset = static_cast<std::uint64_t>(dos.e_lfanew);

  std::uint32_t signature = 0;
  pe::FileHeader fileHeader;
  std::uint16_t magic = 0;
  // Behind the 4-byte signature and the 20-byte file header: with e_lfanew at 0x80 this is 0x98.
  const std::uint64_t optionalOffset = ntOffset + 4 + sizeof(pe::FileHeader);
  if (!file.Read(ntOffset, signature)) return refuse(ImageFault::kNtHeadersOutside);
  if (signature != pe::kNtSignature) return Refuse(ImageFault::kBadNtSignature);
  // The magic is read on its own first, because it decides which of the two header layouts
  // applies.
  if (!file.Read(ntOffset + 4, fileHeader) || !file.Read(optionalOffset, magic)) {
    return refuse(ImageFault::kNtHeadersOutside);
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
  // The table below is a fixed array, so the count has to be bounded before it sets the size of
  // the read.
  if (count > kMaxViewSections) return Refuse(ImageFault::kTooManySections);
  const std::uint64_t tableOffset = ntOffset + ntSize;
  pe::SectionHeader table[kMaxViewSections];
  // With a count of 0 nothing is copied, but the table's offset must still lie within the file.
  if (!file.ReadBytes(tableOffset, table, sizeof(pe::SectionHeader) * count)) {
    return refuse(ImageFault::kTableOutside);
  }

  // The whole optional header lies before the table, which was read: inside the file.
  pe::NtHeaders64 nt64{};
  pe::NtHeaders32 nt32{};
  if (!(plus ? file.Read(ntOffset, nt64) : file.Read(ntOffset, nt32))) {
    return refuse(ImageFault::kNtHeadersOutside);
  }
  const std::uint32_t sa =
      plus ? nt64.OptionalHeader.SectionAlignment : nt32.OptionalHeader.SectionAlignment;
  const std::uint32_t fa =
      plus ? nt64.OptionalHeader.FileAlignment : nt32.OptionalHeader.FileAlignment;
  if (!IsPowerOfTwo(fa) || fa > kMaxFileAlignment) return Refuse(ImageFault::kBadFileAlignment);
  if (!IsPowerOfTwo(sa)) return Refuse(ImageFault::kBadSectionAlignment);

  for (unsigned i = 0; i < count; ++i) {
    // Each section is judged alone. Neither ascending order nor gaps between sections are
    // required, so users of the view must not assume them.
    const ImageFault fault = SectionFault(table[i], fileSize, fa, sa);
    if (fault != ImageFault::kNone) return Refuse(fault);
  }

  std::memcpy(sections_, table, sizeof(pe::SectionHeader) * count);
  const pe::DataDirectory* directories =
      plus ? nt64.OptionalHeader.DataDirectory : nt32.OptionalHeader.DataDirectory;
  std::memcpy(directories_, directories, sizeof(directories_));
  const std::uint32_t directoryCount =
      plus ? nt64.OptionalHeader.NumberOfRvaAndSizes : nt32.OptionalHeader.NumberOfRvaAndSizes;
  // The header may claim more entries than the array holds; a claim of 32 is cut to the 16 of the
  // format. Directory hides the rows from this count on.
  directoryCount_ =
      directoryCount < pe::kNumberOfDirectories ? directoryCount : pe::kNumberOfDirectories;
  file_ = source.InMemory();
  fileSize_ = fileSize;
  parsed_ = true;
  pe32Plus_ = plus;
  dosHeader_ = dos;
  fileHeader_ = fileHeader;
  fileAlignment_ = fa;
  sectionAlignment_ = sa;
  sectionCount_ = count;
  return platform::Success();
}

pe::DataDirectory ImageView::Directory(unsigned index) const {
  // An index beyond the declared count reads as an absent directory, with address and size 0, so
  // callers need no check of their own.
  if (index >= directoryCount_) return pe::DataDirectory{};
  return directories_[index];
}

void ImageView::SectionRange(unsigned i, std::uint64_t& offset, std::uint64_t& size) const {
  offset = 0;
  size = 0;
  if (i >= sectionCount_) return;
  const pe::SectionHeader& s = sections_[i];
  // An empty section may lie right at the end of the file; it gets the empty range 0, 0 like an
  // unknown index.
  if (s.PointerToRawData >= fileSize_) return;
  offset = s.PointerToRawData;
  size = s.SizeOfRawData < fileSize_ - offset ? s.SizeOfRawData : fileSize_ - offset;
}

int ImageView::FindSection(const char* name) const {
  for (unsigned i = 0; i < sectionCount_; ++i) {
    // Compares at most the 8 bytes of the name field, which has no terminator when full. A longer
    // name therefore matches on its first 8 characters: "abcdefghi" finds "abcdefgh". With
    // duplicates the first row wins.
    if (std::strncmp(reinterpret_cast<const char*>(sections_[i].Name), name,
                     sizeof(sections_[i].Name)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

ByteView ImageView::SectionBytes(unsigned i) const {
  if (i >= sectionCount_) return ByteView();
  const pe::SectionHeader& s = sections_[i];
  const ByteView from = file_.From(s.PointerToRawData);
  ByteView bytes;
  // The length is cut to what the view holds behind the section's offset. The result borrows the
  // parsed bytes and copies nothing.
  if (!from.Slice(0, s.SizeOfRawData < from.size() ? s.SizeOfRawData : from.size(), bytes)) {
    return ByteView();
  }
  return bytes;
}

}  // namespace peimage
