// Building an installer from a stub executable and package files: the work of make mode,
// shared with the vendor tool so that both write the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/result.h"

class PeImage;

namespace payload {

// One section to append: its name and the package file it frames.
struct PayloadFile {
  const char* sectionName;
  const char* path;
};

// Which step of MakeInstaller failed, for the caller's message.
struct MakeFailure {
  enum class Stage { kNone, kStub, kEdit, kPayloadFile, kOutput };
  Stage stage = Stage::kNone;
  std::size_t file = 0;  // the failed entry of the list, for kPayloadFile
};

// Changes to the image beyond the payload (the vendor tool rewrites the resources this
// way); make mode makes none.
struct ImageEdit {
  // Runs on the loaded stub before any payload section is appended.
  platform::Result (*beforePayload)(PeImage& image, const void* context) = nullptr;
  // Runs once every payload section is in, before the image is written.
  platform::Result (*beforeSave)(PeImage& image, const void* context) = nullptr;
  const void* context = nullptr;
};

// Loads the stub at `stubPath`, appends one section per entry of `files`, in list order,
// holding the size word and the file's bytes, and writes the image to `outPath`. Nothing is
// written unless every file was embedded. Failures: the stub's load (any code), a
// payload file's open, size or read (the system's code; kErrorHandleEof when it changed
// while read), a section that does not fit (PeImage::CheckNewSection's codes,
// kErrorNotEnoughMemory), the edit's failure, or the output's write.
platform::Result MakeInstaller(const char* stubPath, const char* outPath,
                               const std::vector<PayloadFile>& files,
                               MakeFailure* failure = nullptr, const ImageEdit* edit = nullptr);

// How a make failure is told: a row of the image message table (peimage/ImageMessages.h),
// or 0 for a system error on the failed payload file, whose operation is the result's
// `what` and the file's path.
unsigned MakeFailureRow(const platform::Result& failure, const MakeFailure& where);

// The operation a system error on a payload file names: the result's `what` and the file's
// quoted path.
std::string MakeFailureOperation(const platform::Result& failure, const MakeFailure& where,
                                 const std::vector<PayloadFile>& files);

// Called for each payload file once its size is taken and before its bytes are read: the
// moment at which a file changed by another program shows (tests change it here).
using BlobSizedHook = void (*)(const char* path);
void SetBlobSizedHook(BlobSizedHook hook);

}  // namespace payload
