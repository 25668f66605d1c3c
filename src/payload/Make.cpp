#include "payload/Make.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "payload/Framing.h"
#include "peimage/ImageMessages.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace payload {

namespace {

using platform::Result;

BlobSizedHook gBlobSizedHook = nullptr;

// Appends section `name` holding the size word and the bytes of the file at `path`.
Result EmbedFile(PeImage& image, const char* name, const char* path) {
  platform::File file;
  if (!file.OpenForReadExclusive(path)) return platform::LastErrorResult("Opening the blob file");
  std::uint64_t size = 0;
  if (!file.Size(size)) return platform::LastErrorResult("Taking the size of the blob file");
  std::uint32_t sectionSize = 0;
  const Result framed = FramedSize(size, sectionSize);
  if (!framed) {
    return Result::Failure(platform::kErrorArithmeticOverflow, "Embedding the blob file");
  }
  // Refused before anything is copied, so that a missing payload never goes unnoticed.
  const Result fits = image.CheckNewSection(name, sectionSize);
  if (fits.code() == platform::kErrorArithmeticOverflow) {
    return Result::Failure(platform::kErrorArithmeticOverflow, "Embedding the blob file");
  }
  if (!fits) return fits;
  const Result added = image.AddSection(name, sectionSize);
  if (!added) return added;
  const auto packageSize = static_cast<std::uint32_t>(size);
  std::uint8_t* body = image.SectionBody(image.NumberOfSections() - 1);
  WriteSizeWord(body, packageSize);
  if (gBlobSizedHook != nullptr) gBlobSizedHook(path);
  // Read, not mapped: a file that another program shortens meanwhile then ends early
  // instead of faulting on a mapped page that no longer exists.
  std::uint32_t done = 0;
  while (done < packageSize) {
    std::uint32_t got = 0;
    if (!file.Read(body + kSizeWordBytes + done, packageSize - done, got)) {
      return platform::LastErrorResult("Reading the blob file");
    }
    if (got == 0) break;
    done += got;
  }
  std::uint8_t beyond = 0;
  std::uint32_t extra = 0;
  if (done != packageSize || !file.Read(&beyond, 1, extra) || extra != 0) {
    return Result::Failure(platform::kErrorHandleEof,
                           "Reading the blob file (it changed while it was read)");
  }
  return platform::Success();
}

}  // namespace

void SetBlobSizedHook(BlobSizedHook hook) { gBlobSizedHook = hook; }

std::string MakeFailureOperation(const Result& failure, const MakeFailure& where,
                                 const std::vector<PayloadFile>& files) {
  return std::string(failure.what()) + " \"" + files[where.file].path + "\"";
}

unsigned MakeFailureRow(const Result& failure, const MakeFailure& where) {
  switch (where.stage) {
    case MakeFailure::Stage::kStub:
      // Whatever the cause, a stub that cannot be loaded reads as a file access error.
      return peimage::kRowFileAccess;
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
                     const std::vector<PayloadFile>& files, MakeFailure* failure,
                     const ImageEdit* edit) {
  if (failure != nullptr) *failure = MakeFailure{};
  const auto fail = [failure](MakeFailure::Stage stage, std::size_t index, const Result& result) {
    if (failure != nullptr) *failure = MakeFailure{stage, index};
    return result;
  };
  PeImage image;
  const Result loaded = image.Load(stubPath);
  if (!loaded) return fail(MakeFailure::Stage::kStub, 0, loaded);
  if (edit != nullptr && edit->beforePayload != nullptr) {
    const Result edited = edit->beforePayload(image, edit->context);
    if (!edited) return fail(MakeFailure::Stage::kEdit, 0, edited);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Result embedded = EmbedFile(image, files[i].sectionName, files[i].path);
    if (!embedded) return fail(MakeFailure::Stage::kPayloadFile, i, embedded);
  }
  if (edit != nullptr && edit->beforeSave != nullptr) {
    const Result edited = edit->beforeSave(image, edit->context);
    if (!edited) return fail(MakeFailure::Stage::kEdit, 0, edited);
  }
  const Result saved = image.Save(outPath);
  if (!saved) return fail(MakeFailure::Stage::kOutput, 0, saved);
  return platform::Success();
}

}  // namespace payload
