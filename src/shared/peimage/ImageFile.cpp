/*
 * Opens an image file and parses it into a view in one of two ways. Open keeps the file handle and
 * parses through it, so sections can be read later on demand; Read copies the whole file into a
 * buffer and closes the handle. Both go through OpenFile, which first drops the earlier image, and
 * Parsed, which closes again on a refusal.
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

// The view and both sources may refer to the buffer or the file, so they are reset first.
void ImageFile::Close() {
  view_ = ImageView();
  fileSource_ = platform::FileRangeSource();
  memorySource_ = platform::MemorySource();
  buffer_.reset();
  file_.Close();
}

Result ImageFile::OpenFile(const char* path, std::uint64_t& size) {
  Close();
  fault_ = ImageFault::kNone;
  if (!file_.OpenForReadShared(path)) return LastError("Opening the image");
  if (!file_.Size(size)) {
    // The code is taken before Close, whose own calls could replace it.
    const Result failed = LastError("Opening the image");
    Close();
    return failed;
  }
  return platform::Success();
}

Result ImageFile::Parsed(const Result& parsed) {
  if (!parsed) {
    // Close replaces the view, so its fault is saved first.
    fault_ = view_.Fault();
    Close();
  }
  return parsed;
}

Result ImageFile::Open(const char* path) {
  std::uint64_t size = 0;
  const Result opened = OpenFile(path, size);
  if (!opened) return opened;
  fileSource_ = platform::FileRangeSource(file_, 0, size);
  return Parsed(view_.Parse(fileSource_));
}

Result ImageFile::Read(const char* path) {
  std::uint64_t size = 0;
  const Result opened = OpenFile(path, size);
  if (!opened) return opened;
  // The view's verdicts on sizes, given before anything is allocated.
  if (size == 0 || size > kMax32) {
    fileSource_ = platform::FileRangeSource(file_, 0, size);
    return Parsed(view_.Parse(fileSource_));
  }
  buffer_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!buffer_) {
    Close();
    return Result::Failure(platform::kErrorNotEnoughMemory, "Holding the image");
  }
  const Result read = platform::FileRangeSource(file_, 0, size)
                          .ReadAt(0, buffer_.get(), static_cast<std::size_t>(size));
  file_.Close();
  if (!read) {
    Close();
    return Result::Failure(read.code(), "Reading the image");
  }
  memorySource_ =
      platform::MemorySource(platform::ByteView(buffer_.get(), static_cast<std::size_t>(size)));
  return Parsed(view_.Parse(memorySource_.InMemory()));
}

const platform::ByteSource& ImageFile::Source() const {
  // Read is what fills the buffer, so its presence tells which way was used.
  if (buffer_) return memorySource_;
  return fileSource_;
}

platform::FileRangeSource ImageFile::SectionSource(unsigned i) const {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  view_.SectionRange(i, offset, size);
  // After Read the handle is closed and the result is empty.
  if (!file_.IsOpen() || size == 0) return platform::FileRangeSource();
  return platform::FileRangeSource(file_, offset, size);
}

}  // namespace peimage
