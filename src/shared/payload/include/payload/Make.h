// Building an installer from a stub executable and package files: the work of make mode,
// shared with the vendor tool so that both write the same bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace peimage {
class PeImage;
}

namespace payload {

// One section to append: its name and the package file it frames.
struct PayloadFile {
  const char* sectionName;
  const char* path;
};

// One section to append: its name and the package bytes it frames, read while the
// installer is written.
struct Payload {
  const char* sectionName;
  const platform::ByteSource& bytes;
};

// The package files of a make run, each open for reading, with other programs' writes
// refused where the system can, until the installer is written.
class PayloadFiles {
 public:
  // Opens the file at `path` for section `sectionName`. Failures: the system's code of
  // opening it or of taking its size.
  platform::Result Add(const char* sectionName, const char* path);
  const std::vector<Payload>& payloads() const { return payloads_; }

 private:
  struct Open {
    platform::File file;
    platform::FileRangeSource bytes;
  };
  std::vector<std::unique_ptr<Open>> files_;
  std::vector<Payload> payloads_;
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
  platform::Result (*beforePayload)(peimage::PeImage& image, const void* context) = nullptr;
  // Runs once every payload section is in, before the image is written.
  platform::Result (*beforeSave)(peimage::PeImage& image, const void* context) = nullptr;
  const void* context = nullptr;
};

// Loads the stub at `stubPath`, appends one section per entry of `payloads`, in list
// order, holding the size word and the payload's bytes, and writes the image to
// `outPath`, copying the payloads' bytes in bounded pieces as it goes. No output is left
// unless every payload was embedded. Failures: the stub's load (any code), a payload's
// read (the source's code; kErrorHandleEof when it delivered less than its size, as a file
// that changed while read does), a section that does not fit (PeImage::CheckNewSection's
// codes, kErrorNotEnoughMemory), the edit's failure, or the output's write.
platform::Result MakeInstaller(const char* stubPath, const char* outPath,
                               const std::vector<Payload>& payloads, MakeFailure* failure = nullptr,
                               const ImageEdit* edit = nullptr);

// How a make failure is told: a row of the image message table (peimage/ImageMessages.h),
// or 0 for a system error on the failed payload file, whose operation is the result's
// `what` and the file's path.
unsigned MakeFailureRow(const platform::Result& failure, const MakeFailure& where);

// The operation a system error on the payload file at `path` names: the result's `what`
// and the quoted path.
std::string MakeFailureOperation(const platform::Result& failure, const char* path);

}  // namespace payload
