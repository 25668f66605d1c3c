// ImageView: a read-only look at a PE file, parsed from the few header bytes it reads
// through a ByteSource (an open installer file), or from a whole file in memory. It copies
// the headers; a section's raw data stays where it is and is named by its range, or, for
// a file in memory, handed out in place.
//
// It is the one parser of the headers: the editing model (PeImage) is built from a parsed
// view, so both accept and refuse the same files, and a section's bytes are the raw data
// the model copies into its body.
#pragma once

#include <cstdint>

#include "peimage/PeFormat.h"
#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace peimage {

// The most sections an image may have; the same limit as the editing model's.
constexpr unsigned kMaxViewSections = 20;

// Why a file is no sound image, in the order Parse checks. Every refusal is reported as
// kErrorBadExeFormat (kErrorEmpty for an empty file); the fault says which check failed.
enum class ImageFault {
  kNone,
  kEmpty,                  // 0 bytes
  kTooLarge,               // 4 GiB or more: every offset of the format is 32 bits wide
  kNoDosHeader,            // shorter than the 64-byte DOS header
  kBadDosSignature,        // e_magic is not "MZ"
  kNegativeNtOffset,       // e_lfanew below 0
  kNtHeadersOutside,       // signature, file header or optional magic past the end
  kBadNtSignature,         // no "PE\0\0" at e_lfanew
  kUnknownOptionalMagic,   // neither PE32 nor PE32+
  kOddOptionalHeaderSize,  // SizeOfOptionalHeader other than the standard one
  kTooManySections,        // more than kMaxViewSections
  kTableOutside,           // the section table reaches past the end
  kBadFileAlignment,       // not a power of two, or above 64 KiB
  kBadSectionAlignment,    // not a power of two
  kRawDataOutside,         // a section's raw data reaches past the end
  kSectionBeyond32Bits,    // a section's aligned offsets or sizes do not fit 32 bits
};

// A short text for `fault`, for the tool's reports.
const char* ImageFaultName(ImageFault fault);

class ImageView {
 public:
  ImageView() = default;

  // Checks `file` and copies its headers. The bytes must stay alive and unchanged for as
  // long as the view or any section bytes from it are used. Failures: kErrorEmpty (0
  // bytes), kErrorBadExeFormat (no sound image); a failed parse leaves an empty view that
  // keeps only the fault.
  platform::Result Parse(platform::ByteView file);
  // The same checks, reading only the headers and the section table from `file` (which
  // need not outlive the parse); the refusals are judged against file.Size(). A failed
  // read is returned as it is, with no fault.
  platform::Result Parse(const platform::ByteSource& file);

  bool IsParsed() const { return parsed_; }
  // kNone unless the last Parse refused the file.
  ImageFault Fault() const { return fault_; }
  bool IsPe32Plus() const { return pe32Plus_; }
  const pe::DosHeader& DosHeader() const { return dosHeader_; }
  const pe::FileHeader& FileHeader() const { return fileHeader_; }
  std::uint32_t FileAlignment() const { return fileAlignment_; }
  std::uint32_t SectionAlignment() const { return sectionAlignment_; }
  // The whole file, when it was parsed from memory; empty otherwise.
  platform::ByteView File() const { return file_; }
  std::uint64_t FileSize() const { return fileSize_; }
  // Data directory `index` of the optional header; zero when the header has fewer.
  pe::DataDirectory Directory(unsigned index) const;

  // 0 for an empty view.
  unsigned NumberOfSections() const { return sectionCount_; }
  // The header of section `i`, below NumberOfSections().
  const pe::SectionHeader& Section(unsigned i) const { return sections_[i]; }
  // The first section whose 8-byte name equals `name` (NUL-padded), or -1.
  int FindSection(const char* name) const;
  // The section's raw data: SizeOfRawData bytes from PointerToRawData, cut where the file
  // ends; empty for a section without raw data or `i` out of range.
  platform::ByteView SectionBytes(unsigned i) const;
  // Where that raw data lies in the file: the same range, as offset and size.
  void SectionRange(unsigned i, std::uint64_t& offset, std::uint64_t& size) const;

 private:
  void Clear();
  platform::Result Refuse(ImageFault fault);
  platform::Result FailRead(const platform::Result& failed);

  platform::ByteView file_;
  std::uint64_t fileSize_ = 0;
  ImageFault fault_ = ImageFault::kNone;
  bool parsed_ = false;
  bool pe32Plus_ = false;
  pe::DosHeader dosHeader_{};
  pe::FileHeader fileHeader_{};
  std::uint32_t fileAlignment_ = 0;
  std::uint32_t sectionAlignment_ = 0;
  unsigned sectionCount_ = 0;
  std::uint32_t directoryCount_ = 0;
  pe::DataDirectory directories_[pe::kNumberOfDirectories]{};
  pe::SectionHeader sections_[kMaxViewSections]{};
};

}  // namespace peimage
