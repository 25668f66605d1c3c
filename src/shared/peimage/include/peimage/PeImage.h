// PeImage: the in-memory model of one Windows executable (PE32 or PE32+): copies of its
// DOS header, DOS stub and NT headers, up to MaxSections section headers and one
// zero-filled body buffer per section. Built from a parsed read-only view (from a file or
// from bytes), appends sections and writes the model back as a new file. An appended
// section may take its bytes from a source that is read only while the file is written,
// a bounded piece at a time, so that a large payload is never held whole in memory.
//
// Everything read from a file is untrusted: the view refuses a file that cannot be a sound
// image before the model uses any of its offsets, so every later step works on sizes and
// offsets that fit 32 bits and lie inside their buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "peimage/ImageView.h"
#include "peimage/PeFormat.h"
#include "platform/result.h"

namespace platform {
class ByteSource;
}

namespace peimage {

constexpr unsigned MaxSections = peimage::kMaxViewSections;

// Receives the bytes of a written image in file order, a bounded piece at a time.
class ImageSink {
 public:
  virtual platform::Result Put(const std::uint8_t* data, std::size_t size) = 0;

 protected:
  ImageSink() = default;
  ImageSink(const ImageSink&) = default;
  ImageSink& operator=(const ImageSink&) = default;
  ~ImageSink() = default;
};

// How much of an appended section the loader maps: all of it, or only its first page.
enum class SectionLoad { kWhole, kFirstPage };

class PeImage {
 public:
  // The largest piece Write hands its sink.
  static constexpr std::size_t kWritePiece = 1u << 20;

  PeImage();
  ~PeImage();
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  // Reads the file (shared read and write access) and fills the model. Once per image.
  // Failures: the system's error of opening or reading, kErrorEmpty for an empty file,
  // kErrorBadExeFormat for one that is no sound image, kErrorNotEnoughMemory.
  platform::Result Load(const char* path);
  // The same from bytes in memory; the bytes are copied, not kept.
  platform::Result LoadFromBytes(const std::uint8_t* data, std::size_t size);
  // Fills the model from a parsed view, copying its headers and section bytes; the view's
  // bytes are not kept. Failures: kErrorBadExeFormat for a view that holds no image,
  // kErrorNotEnoughMemory.
  platform::Result FromView(const peimage::ImageView& view);

  // Whether a section of `size` bytes named `name` can be appended behind every section.
  // Refusals: kErrorNoMoreItems when MaxSections are in use; kErrorInsufficientBuffer when
  // the name is empty or longer than 8 characters, the image has no section to append
  // behind, or the table would reach past SizeOfHeaders or into section data;
  // kErrorArithmeticOverflow when the section does not fit the 32-bit format.
  platform::Result CheckNewSection(const char* name, std::uint64_t size) const;
  // Appends an empty section as the table's last entry, placed behind the furthest raw and
  // virtual end of the headers and all sections. Nothing changes when CheckNewSection
  // refuses it or the body cannot be allocated (kErrorNotEnoughMemory).
  platform::Result AddSection(const char* name, std::uint32_t size);
  // The same for a section of `headSize` bytes held in the body, followed by the bytes of
  // `tail`, which are read only when the image is written and must stay readable until
  // then; the section is as large as both (refused as CheckNewSection refuses it). With
  // kFirstPage its virtual size is one page: the loader maps that page and leaves the rest
  // in the file, for data the program reads from its file (a payload of a gigabyte would
  // otherwise have to fit, whole and contiguous, into a 32-bit address space at start).
  platform::Result AddSection(const char* name, std::uint32_t headSize,
                              const platform::ByteSource& tail, SectionLoad load);

  // Rounds every section's addresses and sizes up to the alignments, recomputes
  // SizeOfImage and clears the data directories that the new layout makes wrong.
  void AlignSections();
  // Runs AlignSections and hands the file's bytes to `sink` in file order, in pieces of at
  // most kWritePiece bytes. Failures: kErrorNotEnoughMemory, a section source's read
  // failure, or the sink's.
  platform::Result Write(ImageSink& sink);
  // Write into the file at `path`, which it creates or overwrites.
  platform::Result Save(const char* path);
  // The bytes Save writes, without touching a file; false when out of memory or a section
  // source cannot be read.
  bool Layout(std::unique_ptr<std::uint8_t[]>& bytes, std::uint32_t& size);

  bool IsLoaded() const { return loaded_; }
  bool IsPe32Plus() const { return pe32Plus_; }
  const pe::DosHeader& DosHeader() const { return dosHeader_; }
  const pe::FileHeader& FileHeader() const;
  // Null unless the image is of that kind.
  const pe::NtHeaders32* NtHeaders32() const { return pe32Plus_ ? nullptr : &nt32_; }
  const pe::NtHeaders64* NtHeaders64() const { return pe32Plus_ ? &nt64_ : nullptr; }
  std::uint32_t SizeOfNtHeaders() const;
  std::uint32_t FileAlignment() const;
  std::uint32_t SectionAlignment() const;
  std::uint32_t SizeOfImage() const;
  std::uint32_t SizeOfHeaders() const;
  const pe::DataDirectory& Directory(unsigned index) const;

  // Header edits for rewriting the image's resources: a data directory entry, a section's
  // name (at most 8 characters, NUL-padded) and the checksum field.
  void SetDirectory(unsigned index, std::uint32_t virtualAddress, std::uint32_t size);
  void SetSectionName(unsigned i, const char* name);
  // Takes the last section out (the tool replaces a resource tree that it appended
  // before); its place is the next new section's.
  void DropLastSection();
  void SetCheckSum(std::uint32_t value);
  // The checksum field's offset in the written file.
  std::uint32_t CheckSumOffset() const;

  unsigned NumberOfSections() const;
  const pe::SectionHeader& Section(unsigned i) const { return sections_[i]; }
  std::uint8_t* SectionBody(unsigned i) const { return bodies_[i].get(); }
  // The body's allocated size: at least the section's SizeOfRawData, except for a section
  // with a source, whose body holds its head only.
  std::uint32_t SectionBodySize(unsigned i) const { return bodySizes_[i]; }
  // The first section in use whose 8-byte name equals `name`, or -1.
  int FindSection(const char* name) const;

 private:
  pe::OptionalHeader32& Optional32() { return nt32_.OptionalHeader; }
  pe::DataDirectory* Directories();
  void SetNumberOfSections(unsigned n);
  void SetSizeOfImage(std::uint32_t value);
  std::uint64_t EndOfSectionTable(unsigned sections) const;
  // Where a new section goes: behind the furthest raw end and the furthest virtual end of
  // the headers and of every section, whatever order the table lists them in.
  void NewSectionPlace(std::uint64_t& rawOffset, std::uint64_t& virtualAddress) const;
  std::uint64_t FirstRawData() const;
  platform::Result Append(const char* name, std::uint64_t size, std::uint32_t bodySize,
                          const platform::ByteSource* tail, SectionLoad load);
  // The end of the written file: the headers' and every section's raw end.
  std::uint64_t FileEnd() const;
  // Copies what section i holds of the file range [at, at + size) into `piece`.
  platform::Result PutSection(unsigned i, std::uint64_t at, std::size_t size,
                              std::uint8_t* piece) const;
  void Reset();

  bool loaded_ = false;
  bool pe32Plus_ = false;
  pe::DosHeader dosHeader_;
  std::unique_ptr<std::uint8_t[]> dosStub_;
  std::int32_t dosStubSize_ = 0;  // e_lfanew - 64; no stub when negative
  static constexpr std::uint32_t dosStubOffset_ = sizeof(pe::DosHeader);
  pe::NtHeaders32 nt32_;
  pe::NtHeaders64 nt64_;
  pe::SectionHeader sections_[MaxSections];
  std::unique_ptr<std::uint8_t[]> bodies_[MaxSections];
  std::uint32_t bodySizes_[MaxSections];
  const platform::ByteSource* tails_[MaxSections];
};

}  // namespace peimage
