/*
 * Brings a PE file's bytes into memory, by mapping or by a full read, and hands them to the view
 * for parsing. Both ways start in OpenFile, which drops the previous image and settles the size,
 * and end in ParseOrClose, which empties the object again when the view refuses the bytes. The
 * file handle is closed before parsing, since from then on only the mapping or the buffer is
 * needed.
 */
#include "peimage/ImageFile.h"

#include "platform/platform.h"

#include <new>

namespace peimage {

namespace {

using platform::Result;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

Result LastError(const char* what) { return Result::Failure(platform::GetLastErrorCode(), what); }

}  // namespace

void ImageFile::Close() {
  // The view points into the mapping or the buffer, so it is emptied before they are released.
  view_ = ImageView();
  mapping_.Unmap();
  buffer_.reset();
  file_.Close();
}

// Opens the file and takes its size, refusing what no image can be before anything is
// mapped or allocated.
Result ImageFile::OpenFile(const char* path, std::uint32_t& size) {
  Close();
  fault_ = ImageFault::kNone;
  if (!file_.OpenForReadShared(path)) return LastError("Opening the image");
  std::uint64_t fileSize = 0;
  if (!file_.Size(fileSize)) return LastError("Opening the image");
  // The view's verdicts on sizes, given before anything is mapped or allocated.
  if (fileSize == 0) {
    fault_ = ImageFault::kEmpty;
    return Result::Failure(platform::kErrorEmpty, "Reading the image");
  }
  if (fileSize > kMax32) {
    fault_ = ImageFault::kTooLarge;
    return Result::Failure(platform::kErrorBadExeFormat, "Reading the image");
  }
  size = static_cast<std::uint32_t>(fileSize);
  return platform::Success();
}

Result ImageFile::ParseOrClose(platform::ByteView bytes) {
  const Result parsed = view_.Parse(bytes);
  if (!parsed) {
    // Taken before Close, which replaces the view and its verdict with a fresh one.
    fault_ = view_.Fault();
    Close();
  }
  return parsed;
}

Result ImageFile::Map(const char* path) {
  std::uint32_t size = 0;
  Result opened = OpenFile(path, size);
  if (!opened) return opened;
  if (!mapping_.Map(file_, size)) {
    // The error code is taken first, because closing handles may change it.
    const Result failed = LastError("Mapping the image");
    Close();
    return failed;
  }
  file_.Close();  // the mapping keeps what it needs of the file
  return ParseOrClose(platform::ByteView(mapping_.data(), size));
}

Result ImageFile::Read(const char* path) {
  std::uint32_t size = 0;
  Result opened = OpenFile(path, size);
  if (!opened) return opened;
  buffer_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!buffer_) {
    Close();
    return Result::Failure(platform::kErrorNotEnoughMemory, "Holding the image");
  }
  std::uint32_t done = 0;
  if (!file_.Read(buffer_.get(), size, done)) {
    const Result failed = LastError("Reading the image");
    Close();
    return failed;
  }
  file_.Close();
  // A file shortened since OpenFile took its size would leave the buffer's tail uninitialised.
  if (done != size) {
    Close();
    return Result::Failure(platform::kErrorHandleEof, "Reading the image");
  }
  return ParseOrClose(platform::ByteView(buffer_.get(), size));
}

Result ImageFile::Open(const char* path) {
  return platform::kMappedFilesKeepTheirSize ? Map(path) : Read(path);
}

}  // namespace peimage
