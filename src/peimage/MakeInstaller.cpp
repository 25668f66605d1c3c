#include "peimage/MakeInstaller.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "app/ReportSystemError.h"
#include "cmdline/CmdLineParser.h"
#include "peimage/PayloadSections.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace {

// The section's body starts with the blob's size as a 32-bit word.
constexpr std::uint32_t kSizeWordBytes = 4;

BlobSizedHook gBlobSizedHook = nullptr;

void ReportBlobError(platform::ErrorCode code, const char* what, const char* path) {
  const std::string operation = std::string(what) + " \"" + path + "\"";
  ReportSystemError(code, operation.c_str());
}

// Appends section `name` holding the size word and the bytes of the blob file at `path`.
bool EmbedBlob(PeImage& image, const char* name, const char* path) {
  platform::File file;
  if (!file.OpenForReadExclusive(path)) {
    ReportBlobError(platform::GetLastErrorCode(), "Opening the blob file", path);
    return false;
  }
  std::uint64_t size = 0;
  if (!file.Size(size)) {
    ReportBlobError(platform::GetLastErrorCode(), "Taking the size of the blob file", path);
    return false;
  }
  // Refused before anything is copied, so that a missing payload never goes unnoticed.
  switch (image.CheckNewSection(name, size + kSizeWordBytes)) {
    case SectionFit::Fits:
      break;
    case SectionFit::TooLarge:
      ReportBlobError(platform::kErrorArithmeticOverflow, "Embedding the blob file", path);
      return false;
    case SectionFit::TooManySections:
      ShowImageError(ImageError::TooManySections);
      return false;
    case SectionFit::NoHeaderRoom:
    case SectionFit::NoLastSection:
    case SectionFit::BadName:
      ShowImageError(ImageError::NoRoomForSection);
      return false;
  }
  const auto blobSize = static_cast<std::uint32_t>(size);
  if (image.AddSection(name, blobSize + kSizeWordBytes) == nullptr) {
    ShowImageError(ImageError::NoMemory);
    return false;
  }
  std::uint8_t* body = image.SectionBody(image.NumberOfSections() - 1);
  const std::uint8_t sizeWord[kSizeWordBytes] = {
      static_cast<std::uint8_t>(blobSize), static_cast<std::uint8_t>(blobSize >> 8),
      static_cast<std::uint8_t>(blobSize >> 16), static_cast<std::uint8_t>(blobSize >> 24)};
  std::memcpy(body, sizeWord, sizeof(sizeWord));
  if (gBlobSizedHook != nullptr) gBlobSizedHook(path);
  // Read, not mapped: a file that another program shortens meanwhile then ends early
  // instead of faulting on a mapped page that no longer exists.
  std::uint32_t done = 0;
  while (done < blobSize) {
    std::uint32_t got = 0;
    if (!file.Read(body + kSizeWordBytes + done, blobSize - done, got)) {
      ReportBlobError(platform::GetLastErrorCode(), "Reading the blob file", path);
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  std::uint8_t beyond = 0;
  std::uint32_t extra = 0;
  if (done != blobSize || !file.Read(&beyond, 1, extra) || extra != 0) {
    ReportBlobError(platform::kErrorHandleEof,
                    "Reading the blob file (it changed while it was read)", path);
    return false;
  }
  return true;
}

}  // namespace

void SetBlobSizedHook(BlobSizedHook hook) { gBlobSizedHook = hook; }

bool MakeInstaller(const CCmdLineParser& options, const char* stubPath, const char* outPath) {
  const char* blobPaths[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string* blobPath = options.FindOption(kPayloadSectionNames[i]);
    if (blobPath != nullptr) blobPaths[i] = blobPath->c_str();
  }
  return MakeInstaller(blobPaths, stubPath, outPath);
}

bool MakeInstaller(const char* const (&blobPaths)[2], const char* stubPath, const char* outPath) {
  static_assert(sizeof(kPayloadSectionNames) / sizeof(kPayloadSectionNames[0]) == 2,
                "one blob path per payload section");
  PeImage image;
  if (image.Load(stubPath) != ImageError::Ok) {
    // Whatever the cause, a stub that cannot be loaded reads as a file access error.
    ShowImageError(ImageError::OpenFailed);
    return false;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (blobPaths[i] == nullptr) continue;
    if (!EmbedBlob(image, kPayloadSectionNames[i], blobPaths[i])) return false;
  }
  const ImageError saved = image.Save(outPath);
  if (saved != ImageError::Ok) {
    ShowImageError(saved);
    return false;
  }
  return true;
}
