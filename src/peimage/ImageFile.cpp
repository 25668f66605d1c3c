#include "peimage/ImageFile.h"

#include "platform/platform.h"

#include <new>

namespace peimage {

namespace {

using platform::Result;

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// ERROR_BAD_EXE_FORMAT and ERROR_EMPTY, as ImageView::Parse reports them.
constexpr platform::ErrorCode kBadExeFormat = platform::kErrorBadExeFormat;
constexpr platform::ErrorCode kEmpty = platform::kErrorEmpty;

Result LastError(const char* what) { return Result::Failure(platform::GetLastErrorCode(), what); }

}  // namespace

void ImageFile::Close() {
  view_ = ImageView();
  mapping_.Unmap();
  buffer_.reset();
  file_.Close();
}

// Opens the file and takes its size, refusing what no image can be before anything is
// mapped or allocated.
Result ImageFile::OpenFile(const char* path, std::uint32_t& size) {
  Close();
  if (!file_.OpenForReadShared(path)) return LastError("Opening the image");
  std::uint64_t fileSize = 0;
  if (!file_.Size(fileSize)) return LastError("Opening the image");
  if (fileSize == 0) return Result::Failure(kEmpty, "Reading the image");
  // Every offset of the format is 32 bits wide.
  if (fileSize > kMax32) return Result::Failure(kBadExeFormat, "Reading the image");
  size = static_cast<std::uint32_t>(fileSize);
  return platform::Success();
}

Result ImageFile::Map(const char* path) {
  std::uint32_t size = 0;
  Result opened = OpenFile(path, size);
  if (!opened) return opened;
  if (!mapping_.Map(file_, size)) {
    const Result failed = LastError("Mapping the image");
    Close();
    return failed;
  }
  file_.Close();  // the mapping keeps what it needs of the file
  const Result parsed = view_.Parse(platform::ByteView(mapping_.data(), size));
  if (!parsed) Close();
  return parsed;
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
  if (done != size) {
    Close();
    return Result::Failure(platform::kErrorHandleEof, "Reading the image");
  }
  const Result parsed = view_.Parse(platform::ByteView(buffer_.get(), size));
  if (!parsed) Close();
  return parsed;
}

Result ImageFile::Open(const char* path) {
  return platform::kMappedFilesKeepTheirSize ? Map(path) : Read(path);
}

}  // namespace peimage
