#include "payload/Make.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "payload/Framing.h"
#include "payload/Slots.h"
#include "peimage/ImageMessages.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace payload {

namespace {

using platform::Result;

// A payload's bytes as the image reads them while it is written (or checksummed): the
// first failed read is kept, so that it is told as the payload's, whichever step read it.
// The image reads on one thread.
class WatchedSource final : public platform::ByteSource {
 public:
  explicit WatchedSource(const platform::ByteSource& bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.Size(); }
  Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    const Result read = bytes_.ReadAt(offset, buffer, size);
    if (!read && failure_.ok()) failure_ = read;
    return read;
  }
  // How the failed read is told: a source that ends before its size was a file that
  // changed while it was read.
  Result Failure() const {
    if (failure_.ok()) return failure_;
    if (failure_.code() == platform::kErrorHandleEof) {
      return Result::Failure(platform::kErrorHandleEof,
                             "Reading the blob file (it changed while it was read)");
    }
    return Result::Failure(failure_.code(), "Reading the blob file");
  }

 private:
  const platform::ByteSource& bytes_;
  mutable Result failure_;
};

// Appends section `name` holding the size word, followed by the bytes of `bytes` when the
// image is written.
Result Embed(peimage::PeImage& image, const char* name, const platform::ByteSource& bytes) {
  std::uint32_t sectionSize = 0;
  const Result framed = FramedSize(bytes.Size(), sectionSize);
  if (!framed) {
    return Result::Failure(platform::kErrorArithmeticOverflow, "Embedding the blob file");
  }
  // Refused before anything is copied, so that a missing payload never goes unnoticed.
  const Result fits = image.CheckNewSection(name, sectionSize);
  if (fits.code() == platform::kErrorArithmeticOverflow) {
    return Result::Failure(platform::kErrorArithmeticOverflow, "Embedding the blob file");
  }
  if (!fits) return fits;
  // The stub reads its payloads from its file: mapping them would only cost address space.
  const Result added =
      image.AddSection(name, kSizeWordBytes, bytes, peimage::SectionLoad::kFirstPage);
  if (!added) return added;
  WriteSizeWord(image.SectionBody(image.NumberOfSections() - 1),
                static_cast<std::uint32_t>(bytes.Size()));
  return platform::Success();
}

// An installer given as the stub would carry its old payload sections before the new ones,
// and the stub takes the first section of a name: the old product would install. Taking
// its payload out instead would leave the sections behind it (the identity) misplaced, so
// only a plain stub is made from.
Result RefuseInstallerAsStub(const peimage::PeImage& image) {
  for (const PayloadSlot& slot : kPayloadSlots) {
    if (image.FindSection(slot.sectionName) >= 0) {
      return Result::Failure(platform::kErrorAlreadyInitialized,
                             "The stub is an installer already");
    }
  }
  return platform::Success();
}

}  // namespace

Result PayloadFiles::Add(const char* sectionName, const char* path) {
  std::unique_ptr<Open> open(new (std::nothrow) Open());
  if (!open) return Result::Failure(platform::kErrorNotEnoughMemory, "Opening the blob file");
  // Other programs' writes are refused while the file is read, where the system can.
  if (!open->file.OpenForReadExclusive(path)) {
    return platform::LastErrorResult("Opening the blob file");
  }
  std::uint64_t size = 0;
  if (!open->file.Size(size)) return platform::LastErrorResult("Taking the size of the blob file");
  open->bytes = platform::FileRangeSource(open->file, 0, size);
  payloads_.push_back({sectionName, open->bytes});
  files_.push_back(std::move(open));
  return platform::Success();
}

std::string MakeFailureOperation(const Result& failure, const char* path) {
  return std::string(failure.what()) + " \"" + path + "\"";
}

unsigned MakeFailureRow(const Result& failure, const MakeFailure& where) {
  switch (where.stage) {
    case MakeFailure::Stage::kStub:
      // Whatever the cause, a stub that cannot be loaded reads as a file access error.
      return failure.code() == platform::kErrorAlreadyInitialized ? peimage::kRowAlreadyMade
                                                                  : peimage::kRowFileAccess;
    case MakeFailure::Stage::kPayloadFile: {
      // A section that does not fit, or no memory for it, is the image's failure; anything
      // else happened to the file.
      const unsigned row = peimage::ImageMessageRow(failure);
      return row == peimage::kRowNoRoom || row == peimage::kRowTooManySections ||
                     row == peimage::kRowNoMemory
                 ? row
                 : 0;
    }
    case MakeFailure::Stage::kEdit:
    case MakeFailure::Stage::kOutput:
    case MakeFailure::Stage::kNone:
      break;
  }
  return peimage::ImageMessageRow(failure);
}

Result MakeInstaller(const char* stubPath, const char* outPath,
                     const std::vector<Payload>& payloads, MakeFailure* failure,
                     const ImageEdit* edit) {
  if (failure != nullptr) *failure = MakeFailure{};
  const auto fail = [failure](MakeFailure::Stage stage, std::size_t index, const Result& result) {
    if (failure != nullptr) *failure = MakeFailure{stage, index};
    return result;
  };
  std::vector<WatchedSource> watched;
  watched.reserve(payloads.size());  // the image keeps their addresses
  for (const Payload& payload : payloads) watched.emplace_back(payload.bytes);
  // A read that failed while the edit or the write read the payloads is the payload's.
  const auto failedRead = [&watched](std::size_t& index) {
    for (index = 0; index < watched.size(); ++index) {
      if (!watched[index].Failure().ok()) return true;
    }
    return false;
  };

  peimage::PeImage image;
  const Result loaded = image.Load(stubPath);
  if (!loaded) return fail(MakeFailure::Stage::kStub, 0, loaded);
  // With nothing to add, an installer is only written again (aligned, or given another
  // identity by the edit): no section is doubled.
  const Result plain = payloads.empty() ? platform::Success() : RefuseInstallerAsStub(image);
  if (!plain) return fail(MakeFailure::Stage::kStub, 0, plain);
  if (edit != nullptr && edit->beforePayload != nullptr) {
    const Result edited = edit->beforePayload(image, edit->context);
    if (!edited) return fail(MakeFailure::Stage::kEdit, 0, edited);
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Result embedded = Embed(image, payloads[i].sectionName, watched[i]);
    if (!embedded) return fail(MakeFailure::Stage::kPayloadFile, i, embedded);
  }
  std::size_t bad = 0;
  if (edit != nullptr && edit->beforeSave != nullptr) {
    const Result edited = edit->beforeSave(image, edit->context);
    if (!edited && failedRead(bad)) {
      return fail(MakeFailure::Stage::kPayloadFile, bad, watched[bad].Failure());
    }
    if (!edited) return fail(MakeFailure::Stage::kEdit, 0, edited);
  }
  const Result saved = image.Save(outPath);
  if (!saved && failedRead(bad)) {
    // What was written so far is no installer.
    (void)platform::RemoveFile(outPath);
    return fail(MakeFailure::Stage::kPayloadFile, bad, watched[bad].Failure());
  }
  if (!saved) return fail(MakeFailure::Stage::kOutput, 0, saved);
  return platform::Success();
}

}  // namespace payload
