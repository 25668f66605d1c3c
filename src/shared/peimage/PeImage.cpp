/*
 * Holds an editable copy of a PE image, appends sections to it and writes it out. Loading copies
 * headers, stub and section bodies out of an ImageView, so the source can go away afterwards.
 * AddSection checks the room through CheckNewSection, then Append fills the next table row; a
 * section's bytes sit in its body or, for a tail, stay in a source that is read during the write.
 * Write aligns the sections, then composes the file in pieces and hands them in order to a sink,
 * which Layout directs to memory and Save to a file.
 */
#include "peimage/PeImage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "peimage/ImageFile.h"
#include "platform/byte_source.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace peimage {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Initialized data, readable, writable.
constexpr std::uint32_t kNewSectionCharacteristics = 0xC0000040u;

// Rounds up in 64 bits so that callers can check the result against 32 bits; for
// results that fit, this equals the 32-bit rounding of the format.
std::uint64_t RoundUp(std::uint64_t x, std::uint32_t alignment) {
  // The alignment must not be 0; the images loaded here come from a view that refused such
  // alignments.
  return (x + alignment - 1) / alignment * alignment;
}

using platform::Result;

Result NotPe() { return Result::Failure(platform::kErrorBadExeFormat, "Reading the image"); }
Result NoMemory() { return Result::Failure(platform::kErrorNotEnoughMemory, "Holding the image"); }
// Besides missing table space, this also answers an unusable name and an image that is not loaded
// or has no section.
Result NoRoom() {
  return Result::Failure(platform::kErrorInsufficientBuffer, "Adding a section to the image");
}
Result TooLarge() {
  return Result::Failure(platform::kErrorArithmeticOverflow, "Adding a section to the image");
}

std::unique_ptr<std::uint8_t[]> AllocateZeroed(std::size_t size) {
  // One byte for empty bodies keeps "allocated" and "absent" distinct.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]());
}

}  // namespace

PeImage::PeImage() { Reset(); }

PeImage::~PeImage() = default;

void PeImage::Reset() {
  loaded_ = false;
  pe32Plus_ = false;
  std::memset(&dosHeader_, 0, sizeof(dosHeader_));
  dosStub_.reset();
  dosStubSize_ = 0;
  std::memset(&nt32_, 0, sizeof(nt32_));
  std::memset(&nt64_, 0, sizeof(nt64_));
  std::memset(sections_, 0, sizeof(sections_));
  for (unsigned i = 0; i < MaxSections; ++i) {
    bodies_[i].reset();
    bodySizes_[i] = 0;
    // Tails belong to the caller, so they are forgotten here, not freed.
    tails_[i] = nullptr;
  }
}

const pe::FileHeader& PeImage::FileHeader() const {
  // One of the two header structures is in use and the other stays zeroed; pe32Plus_ picks it in
  // this and the following accessors, so it must be set before any of them is called.
  return pe32Plus_ ? nt64_.FileHeader : nt32_.FileHeader;
}

std::uint32_t PeImage::SizeOfNtHeaders() const {
  return pe32Plus_ ? sizeof(pe::NtHeaders64) : sizeof(pe::NtHeaders32);
}

std::uint32_t PeImage::FileAlignment() const {
  return pe32Plus_ ? nt64_.OptionalHeader.FileAlignment : nt32_.OptionalHeader.FileAlignment;
}

std::uint32_t PeImage::SectionAlignment() const {
  return pe32Plus_ ? nt64_.OptionalHeader.SectionAlignment : nt32_.OptionalHeader.SectionAlignment;
}

std::uint32_t PeImage::SizeOfImage() const {
  return pe32Plus_ ? nt64_.OptionalHeader.SizeOfImage : nt32_.OptionalHeader.SizeOfImage;
}

std::uint32_t PeImage::SizeOfHeaders() const {
  return pe32Plus_ ? nt64_.OptionalHeader.SizeOfHeaders : nt32_.OptionalHeader.SizeOfHeaders;
}

const pe::DataDirectory& PeImage::Directory(unsigned index) const {
  return pe32Plus_ ? nt64_.OptionalHeader.DataDirectory[index]
                   : nt32_.OptionalHeader.DataDirectory[index];
}

pe::DataDirectory* PeImage::Directories() {
  return pe32Plus_ ? nt64_.OptionalHeader.DataDirectory : nt32_.OptionalHeader.DataDirectory;
}

void PeImage::SetDirectory(unsigned index, std::uint32_t virtualAddress, std::uint32_t size) {
  if (index >= pe::kNumberOfDirectories) return;
  Directories()[index].VirtualAddress = virtualAddress;
  Directories()[index].Size = size;
}

void PeImage::SetSectionName(unsigned i, const char* name) {
  if (i >= NumberOfSections()) return;
  // Cleared first, so that a shorter name leaves nothing of the old one behind. A name longer than
  // 8 bytes is cut, and one of exactly 8 has no terminator.
  std::memset(sections_[i].Name, 0, sizeof(sections_[i].Name));
  std::memcpy(sections_[i].Name, name, std::min(std::strlen(name), sizeof(sections_[i].Name)));
}

void PeImage::SetCheckSum(std::uint32_t value) {
  if (pe32Plus_) {
    nt64_.OptionalHeader.CheckSum = value;
  } else {
    nt32_.OptionalHeader.CheckSum = value;
  }
}

std::uint32_t PeImage::CheckSumOffset() const {
  static_assert(offsetof(pe::NtHeaders32, OptionalHeader.CheckSum) ==
                    offsetof(pe::NtHeaders64, OptionalHeader.CheckSum),
                "the checksum lies at the same place in both formats");
  // The field lies 88 bytes behind the start of the NT headers, so an e_lfanew of 0x80 gives the
  // file offset 0xD8.
  return static_cast<std::uint32_t>(dosHeader_.e_lfanew) +
         static_cast<std::uint32_t>(offsetof(pe::NtHeaders32, OptionalHeader.CheckSum));
}

unsigned PeImage::NumberOfSections() const { return FileHeader().NumberOfSections; }

void PeImage::SetNumberOfSections(unsigned n) {
  (pe32Plus_ ? nt64_.FileHeader : nt32_.FileHeader).NumberOfSections =
      static_cast<std::uint16_t>(n);
}

void PeImage::SetSizeOfImage(std::uint32_t value) {
  if (pe32Plus_) {
    nt64_.OptionalHeader.SizeOfImage = value;
  } else {
    nt32_.OptionalHeader.SizeOfImage = value;
  }
}

// Takes the count as a parameter so that callers can ask about a row not added yet. For a PE32
// image with e_lfanew 0x80, three rows end at 128 + 248 + 3 * 40 = 496 (0x1F0), and a fourth would
// end at 536 (0x218).
std::uint64_t PeImage::EndOfSectionTable(unsigned sections) const {
  return static_cast<std::uint64_t>(dosHeader_.e_lfanew) + SizeOfNtHeaders() +
         static_cast<std::uint64_t>(sizeof(pe::SectionHeader)) * sections;
}

std::uint64_t PeImage::FirstRawData() const {
  // One above the largest 32-bit offset, so an image whose sections have no raw data puts no limit
  // on the table through this value.
  std::uint64_t first = kMax32 + 1;
  for (unsigned i = 0; i < NumberOfSections(); ++i) {
    if (sections_[i].SizeOfRawData != 0 && sections_[i].PointerToRawData < first) {
      first = sections_[i].PointerToRawData;
    }
  }
  return first;
}

int PeImage::FindSection(const char* name) const {
  for (unsigned i = 0; i < NumberOfSections(); ++i) {
    // Matches as ImageView::FindSection does: up to 8 bytes, first row wins.
    if (std::strncmp(reinterpret_cast<const char*>(sections_[i].Name), name,
                     sizeof(sections_[i].Name)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

Result PeImage::Load(const char* path) {
  Reset();
  // Read, not mapped: the model copies what it keeps, and the file may change meanwhile.
  ImageFile file;
  const Result read = file.Read(path);
  if (!read) return read;
  // FromView copies everything it keeps, so the file's buffer may go when this returns.
  return FromView(file.View());
}

Result PeImage::LoadFromBytes(const std::uint8_t* data, std::size_t size) {
  Reset();
  ImageView view;
  const Result parsed = view.Parse(platform::ByteView(data, size));
  if (!parsed) return parsed;
  // The caller's bytes are needed just for this call, for the same reason.
  return FromView(view);
}

Result PeImage::FromView(const ImageView& view) {
  Reset();
  if (!view.IsParsed()) return NotPe();
  const platform::ByteView file = view.File();
  dosHeader_ = view.DosHeader();
  pe32Plus_ = view.IsPe32Plus();
  // The view checked that the NT headers and the table lie inside the file.
  const auto ntOffset = static_cast<std::size_t>(dosHeader_.e_lfanew);
  platform::ByteView nt;
  // Works on bytes in memory: a view that holds none of the file's bytes fails here.
  if (!file.Slice(ntOffset, SizeOfNtHeaders(), nt)) return NotPe();
  if (pe32Plus_) {
    std::memcpy(&nt64_, nt.data(), sizeof(nt64_));
  } else {
    std::memcpy(&nt32_, nt.data(), sizeof(nt32_));
  }

  // Negative when the NT headers begin before the stub's offset. Then no stub is kept, and Write
  // skips it.
  dosStubSize_ = dosHeader_.e_lfanew - static_cast<std::int32_t>(dosStubOffset_);
  if (dosStubSize_ >= 0) {
    platform::ByteView stub;
    if (!file.Slice(dosStubOffset_, static_cast<std::size_t>(dosStubSize_), stub)) {
      Reset();
      return NotPe();
    }
    dosStub_ = AllocateZeroed(stub.size());
    if (!dosStub_) {
      Reset();
      return NoMemory();
    }
    if (!stub.empty()) std::memcpy(dosStub_.get(), stub.data(), stub.size());
  }

  const std::uint32_t fa = FileAlignment();
  for (unsigned i = 0; i < view.NumberOfSections(); ++i) {
    sections_[i] = view.Section(i);
    // The cast loses nothing, as the view refused sizes that pass 32 bits once rounded. The body
    // gets the rounded size with zeros behind the data (0x201 bytes at alignment 0x200 take
    // 0x400), because AlignSections later raises SizeOfRawData to the same value and PutSection
    // copies that much.
    const std::uint32_t bodySize =
        static_cast<std::uint32_t>(RoundUp(sections_[i].SizeOfRawData, fa));
    bodies_[i] = AllocateZeroed(bodySize);
    if (!bodies_[i]) {
      Reset();
      return NoMemory();
    }
    bodySizes_[i] = bodySize;
    // The whole raw data: the view refused any section that reaches past the file.
    const platform::ByteView bytes = view.SectionBytes(i);
    if (!bytes.empty()) std::memcpy(bodies_[i].get(), bytes.data(), bytes.size());
  }
  // Set last, so a load that fails partway does not count as loaded.
  loaded_ = true;
  return platform::Success();
}

// Decides whether a section fits without changing the image, so it can also be asked ahead of
// time. Append relies on these checks for its casts and its name copy and repeats none of them.
Result PeImage::CheckNewSection(const char* name, std::uint64_t size) const {
  if (name == nullptr) return NoRoom();
  // Counting stops after 9 characters, enough to tell that a name is too long for the 8-byte field
  // without walking the rest of it.
  std::size_t length = 0;
  while (length <= sizeof(pe::SectionHeader::Name) && name[length] != '\0') ++length;
  if (length == 0 || length > sizeof(pe::SectionHeader::Name)) return NoRoom();
  if (!loaded_) return NoRoom();
  const unsigned n = NumberOfSections();
  if (n >= MaxSections) {
    return Result::Failure(platform::kErrorNoMoreItems, "Adding a section to the image");
  }
  if (n == 0) return NoRoom();
  // The table grows in place, so its new row must end before the declared headers do and before
  // the first raw data. With SizeOfHeaders 0x200, a table that would grow from 0x1F0 to 0x218 is
  // refused.
  const std::uint64_t tableEnd = EndOfSectionTable(n + 1);
  if (tableEnd > SizeOfHeaders() || tableEnd > FirstRawData()) return NoRoom();

  const std::uint32_t fa = FileAlignment();
  const std::uint32_t sa = SectionAlignment();
  // Tested before the rounding, so that the additions below cannot wrap in 64 bits.
  if (size > kMax32) return TooLarge();
  const std::uint64_t rawSize = RoundUp(size, fa);
  std::uint64_t rawOffset = 0;
  std::uint64_t virtualAddress = 0;
  NewSectionPlace(rawOffset, virtualAddress);
  if (rawSize > kMax32 || rawOffset + rawSize > kMax32) return TooLarge();
  // The address space is checked for a section that is mapped whole, whatever load mode is used
  // later.
  if (virtualAddress + RoundUp(rawSize, sa) > kMax32) return TooLarge();
  return platform::Success();
}

void PeImage::NewSectionPlace(std::uint64_t& rawOffset, std::uint64_t& virtualAddress) const {
  // In the file the headers end where the model writes them: behind the table, with room
  // for the new row. The declared SizeOfHeaders only reserves address space (it may exceed
  // the file by far), and a section without raw data has no file position.
  std::uint64_t rawEnd = EndOfSectionTable(NumberOfSections() + 1);
  std::uint64_t virtualEnd = std::max<std::uint64_t>(SizeOfHeaders(), rawEnd);
  for (unsigned i = 0; i < NumberOfSections(); ++i) {
    const pe::SectionHeader& s = sections_[i];
    if (s.SizeOfRawData != 0) {
      rawEnd = std::max<std::uint64_t>(
          rawEnd, static_cast<std::uint64_t>(s.PointerToRawData) + s.SizeOfRawData);
    }
    // The loader maps the virtual size (the raw size where it is 0), copying no more of
    // the raw data than fits.
    const std::uint32_t mapped = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
    virtualEnd =
        std::max<std::uint64_t>(virtualEnd, static_cast<std::uint64_t>(s.VirtualAddress) + mapped);
  }
  // For example, raw data ending at 0x5F3 with file alignment 0x200 puts the new section at 0x600,
  // and a virtual end of 0x3123 with section alignment 0x1000 gives 0x4000.
  rawOffset = RoundUp(rawEnd, FileAlignment());
  virtualAddress = RoundUp(virtualEnd, SectionAlignment());
}

Result PeImage::AddSection(const char* name, std::uint32_t size) {
  const Result fits = CheckNewSection(name, size);
  if (!fits) return fits;
  // Without a tail the body must hold the whole raw data, so it is allocated at the rounded size,
  // filled with zeros.
  return Append(name, size, static_cast<std::uint32_t>(RoundUp(size, FileAlignment())), nullptr,
                SectionLoad::kWhole);
}

// Keeps just the first headSize bytes in memory. The tail is stored as a pointer and read when the
// image is written, so it must outlive the last Write, Layout or Save, or the section must be
// dropped first.
Result PeImage::AddSection(const char* name, std::uint32_t headSize,
                           const platform::ByteSource& tail, SectionLoad load) {
  const Result fits = CheckNewSection(name, static_cast<std::uint64_t>(headSize) + tail.Size());
  if (!fits) return fits;
  return Append(name, headSize + tail.Size(), headSize, &tail, load);
}

Result PeImage::Append(const char* name, std::uint64_t size, std::uint32_t bodySize,
                       const platform::ByteSource* tail, SectionLoad load) {
  const unsigned n = NumberOfSections();
  const std::uint32_t fa = FileAlignment();
  const std::uint32_t sa = SectionAlignment();
  const auto rawSize = static_cast<std::uint32_t>(RoundUp(size, fa));
  std::uint64_t rawOffset = 0;
  std::uint64_t virtualAddress = 0;
  NewSectionPlace(rawOffset, virtualAddress);  // both fit 32 bits: CheckNewSection said so

  // Allocated before any member changes, so running out of memory leaves the image as it was.
  std::unique_ptr<std::uint8_t[]> body = AllocateZeroed(bodySize);
  if (!body) return NoMemory();

  pe::SectionHeader added;
  std::memset(&added, 0, sizeof(added));
  added.PointerToRawData = static_cast<std::uint32_t>(rawOffset);
  added.VirtualAddress = static_cast<std::uint32_t>(virtualAddress);
  added.SizeOfRawData = rawSize;
  // A section loaded whole reserves its raw size rounded up; any other mode maps a single
  // alignment unit, however long the raw data is. With alignments 0x200 and 0x1000, 0x2345 bytes
  // take 0x2400 in the file and either 0x3000 or 0x1000 in memory.
  added.VirtualSize =
      load == SectionLoad::kWhole ? static_cast<std::uint32_t>(RoundUp(rawSize, sa)) : sa;
  added.Characteristics = kNewSectionCharacteristics;
  // CheckNewSection limited the name to 8 bytes, and the zeroed header pads a shorter one.
  std::memcpy(added.Name, name, std::strlen(name));

  sections_[n] = added;
  bodies_[n] = std::move(body);
  bodySizes_[n] = bodySize;
  tails_[n] = tail;
  SetNumberOfSections(n + 1);
  return platform::Success();
}

// Takes back the latest AddSection, giving up its body and its hold on the tail. SizeOfImage is
// not touched here; AlignSections works it out again before a write. An image without sections is
// left alone.
void PeImage::DropLastSection() {
  const unsigned n = NumberOfSections();
  if (n == 0) return;
  bodies_[n - 1].reset();
  bodySizes_[n - 1] = 0;
  tails_[n - 1] = nullptr;
  std::memset(&sections_[n - 1], 0, sizeof(sections_[n - 1]));
  SetNumberOfSections(n - 1);
}

// Changes the model itself, not a copy. Running it again has no further effect, since aligned
// values round to themselves, and Layout depends on that: it aligns once itself and once more
// through Write.
void PeImage::AlignSections() {
  if (!loaded_) return;
  const std::uint32_t fa = FileAlignment();
  const std::uint32_t sa = SectionAlignment();
  const unsigned n = NumberOfSections();
  // Load and AddSection made sure that every rounded value fits 32 bits.
  for (unsigned i = 0; i < n; ++i) {
    pe::SectionHeader& s = sections_[i];
    s.VirtualAddress = static_cast<std::uint32_t>(RoundUp(s.VirtualAddress, sa));
    s.VirtualSize = static_cast<std::uint32_t>(RoundUp(s.VirtualSize, sa));
    s.PointerToRawData = static_cast<std::uint32_t>(RoundUp(s.PointerToRawData, fa));
    s.SizeOfRawData = static_cast<std::uint32_t>(RoundUp(s.SizeOfRawData, fa));
  }
  // Computed from the last row: address 0x4000 and size 0x3000 give 0x7000. Without sections the
  // loaded value stays.
  if (n != 0) SetSizeOfImage(sections_[n - 1].VirtualAddress + sections_[n - 1].VirtualSize);

  // The overlay that held a certificate is not written, and the moved and grown image
  // invalidates load configuration, bound imports and the import address table entry.
  pe::DataDirectory* directories = Directories();
  for (unsigned index : {pe::kDirectorySecurity, pe::kDirectoryLoadConfig,
                         pe::kDirectoryBoundImport, pe::kDirectoryIat}) {
    directories[index].VirtualAddress = 0;
    directories[index].Size = 0;
  }
}

std::uint64_t PeImage::FileEnd() const {
  // Normally the last section's end; the headers and every other section are taken in
  // too, so that no image, however its table is ordered, is written past its end.
  std::uint64_t end = EndOfSectionTable(NumberOfSections());
  // A small e_lfanew can place the NT headers inside the DOS header, which is still written in
  // full.
  if (end < sizeof(pe::DosHeader)) end = sizeof(pe::DosHeader);
  for (unsigned i = 0; i < NumberOfSections(); ++i) {
    const std::uint64_t sectionEnd =
        static_cast<std::uint64_t>(sections_[i].PointerToRawData) + sections_[i].SizeOfRawData;
    if (sectionEnd > end) end = sectionEnd;
  }
  return end;
}

// Writes the part of section i that falls into the piece covering file offsets [at, at + size).
// For raw data from 0x400 to 0xA00 and a piece of 0x800 bytes at 0x800, the overlap is 0x800 to
// 0xA00: section bytes 0x400 to 0x600, placed at the start of the piece.
Result PeImage::PutSection(unsigned i, std::uint64_t at, std::size_t size,
                           std::uint8_t* piece) const {
  const pe::SectionHeader& s = sections_[i];
  const std::uint64_t from = std::max<std::uint64_t>(at, s.PointerToRawData);
  const std::uint64_t to = std::min<std::uint64_t>(
      at + size, static_cast<std::uint64_t>(s.PointerToRawData) + s.SizeOfRawData);
  // Also covers sections without raw data, whose range is empty.
  if (from >= to) return platform::Success();
  // Section-relative: [begin, end), written at piece + (from - at).
  const std::uint64_t begin = from - s.PointerToRawData;
  const std::uint64_t end = to - s.PointerToRawData;
  std::uint8_t* out = piece + (from - at);
  if (tails_[i] == nullptr) {
    // The body holds the whole raw data (Load and AddSection allocate it rounded up).
    std::memcpy(out, bodies_[i].get() + begin, static_cast<std::size_t>(end - begin));
    return platform::Success();
  }
  // Head from the body, then the source's bytes, then zeros.
  const std::uint64_t head = bodySizes_[i];
  // With a 4-byte head and a tail of 0x1F0 bytes, the tail ends at 0x1F4 of the section, and the
  // rest up to a raw size of 0x200 is padding.
  const std::uint64_t tailEnd = head + tails_[i]->Size();
  // Headers or an earlier section may already have written to this range; the padding has to
  // replace those bytes as well.
  std::memset(out, 0, static_cast<std::size_t>(end - begin));
  if (begin < head) {
    std::memcpy(out, bodies_[i].get() + begin,
                static_cast<std::size_t>(std::min(end, head) - begin));
  }
  const std::uint64_t readFrom = std::max(begin, head);
  const std::uint64_t readTo = std::min(end, tailEnd);
  if (readFrom >= readTo) return platform::Success();
  // The source counts from its own start, hence the head is subtracted. A failed read ends the
  // write with the source's own error.
  return tails_[i]->ReadAt(readFrom - head, out + (readFrom - begin),
                           static_cast<std::size_t>(readTo - readFrom));
}

// Sends the file to the sink from start to end without gaps, so a sink needs no offsets. A failure
// can come after some pieces were delivered.
Result PeImage::Write(ImageSink& sink) {
  if (!loaded_) return NoMemory();
  AlignSections();
  const unsigned n = NumberOfSections();
  // Measured after the alignment, which can move and enlarge sections.
  const std::uint64_t end = FileEnd();
  if (end > kMax32) return NoMemory();

  // The headers as they lie at the start of the file; sections written over them win, as
  // later sections win over earlier ones that they overlap.
  std::uint64_t headersEnd = EndOfSectionTable(n);
  if (headersEnd < sizeof(pe::DosHeader)) headersEnd = sizeof(pe::DosHeader);
  std::unique_ptr<std::uint8_t[]> headers = AllocateZeroed(static_cast<std::size_t>(headersEnd));
  if (!headers) return NoMemory();
  std::uint8_t* p = headers.get();
  // The order matters where the parts overlap: NT headers placed inside the DOS header must
  // replace its bytes, so they are copied after it.
  std::memcpy(p, &dosHeader_, sizeof(dosHeader_));
  if (dosStubSize_ > 0) {
    std::memcpy(p + dosStubOffset_, dosStub_.get(), static_cast<std::size_t>(dosStubSize_));
  }
  const auto ntOffset = static_cast<std::size_t>(dosHeader_.e_lfanew);
  if (pe32Plus_) {
    std::memcpy(p + ntOffset, &nt64_, sizeof(nt64_));
  } else {
    std::memcpy(p + ntOffset, &nt32_, sizeof(nt32_));
  }
  // Ends where EndOfSectionTable(n) points, so the buffer has room for every row.
  std::memcpy(p + ntOffset + SizeOfNtHeaders(), sections_, sizeof(pe::SectionHeader) * n);

  // The file end is at least the size of a DOS header, so small images get one buffer of their own
  // length and larger ones go out in pieces of kWritePiece bytes.
  const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(end, kWritePiece));
  std::unique_ptr<std::uint8_t[]> piece = AllocateZeroed(pieceSize);
  if (!piece) return NoMemory();
  for (std::uint64_t at = 0; at < end; at += pieceSize) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, end - at));
    // The buffer is reused: without this, gaps between sections would repeat bytes of the previous
    // piece.
    std::memset(piece.get(), 0, size);
    if (at < headersEnd) {
      std::memcpy(piece.get(), p + at,
                  static_cast<std::size_t>(std::min<std::uint64_t>(size, headersEnd - at)));
    }
    // Goes in table order, which is what makes a later section win an overlap.
    for (unsigned i = 0; i < n; ++i) {
      const Result put = PutSection(i, at, size, piece.get());
      if (!put) return put;
    }
    const Result written = sink.Put(piece.get(), size);
    if (!written) return written;
  }
  return platform::Success();
}

namespace {

// Appends the pieces to a buffer that the caller has sized for the whole file; it has no bounds
// check of its own.
class MemorySink final : public ImageSink {
 public:
  explicit MemorySink(std::uint8_t* out) : out_(out) {}
  Result Put(const std::uint8_t* data, std::size_t size) override {
    std::memcpy(out_ + done_, data, size);
    done_ += size;
    return platform::Success();
  }

 private:
  std::uint8_t* out_;
  std::size_t done_ = 0;
};

class FileSink final : public ImageSink {
 public:
  explicit FileSink(platform::File& file) : file_(file) {}
  Result Put(const std::uint8_t* data, std::size_t size) override {
    std::uint32_t done = 0;
    // The cast fits, since a piece is no longer than the file end, which Write holds to 32 bits.
    if (!file_.Write(data, static_cast<std::uint32_t>(size), done)) {
      return platform::LastErrorResult("Writing the image");
    }
    // A write can succeed and still store fewer bytes than asked, for which the system sets no
    // error, so a code is chosen here.
    if (done != size) return Result::Failure(platform::kErrorWriteFault, "Writing the image");
    return platform::Success();
  }

 private:
  platform::File& file_;
};

}  // namespace

// Gives the finished file as one buffer. On failure `bytes` is null and `size` 0, because both are
// set after the write has succeeded.
bool PeImage::Layout(std::unique_ptr<std::uint8_t[]>& bytes, std::uint32_t& size) {
  bytes.reset();
  size = 0;
  if (!loaded_) return false;
  // Aligned before measuring, so the buffer has exactly the length that Write will deliver.
  AlignSections();
  const std::uint64_t end = FileEnd();
  if (end > kMax32) return false;
  std::unique_ptr<std::uint8_t[]> out = AllocateZeroed(static_cast<std::size_t>(end));
  if (!out) return false;
  MemorySink sink(out.get());
  if (!Write(sink)) return false;
  bytes = std::move(out);
  size = static_cast<std::uint32_t>(end);
  return true;
}

Result PeImage::Save(const char* path) {
  platform::File file;
  if (!file.OpenForWriteNewOrExisting(path)) return platform::LastErrorResult("Creating the image");
  if (!file.Seek(0)) return platform::LastErrorResult("Writing the image");
  FileSink sink(file);
  const Result written = Write(sink);
  if (!written) return written;
  // Write has aligned the sections, so this is the length it wrote. An existing file is
  // overwritten in place and may have been longer; cutting it here removes the old remainder.
  const std::uint64_t end = FileEnd();
  if (!file.Seek(end) || !file.Truncate()) return platform::LastErrorResult("Writing the image");
  return platform::Success();
}

}  // namespace peimage
