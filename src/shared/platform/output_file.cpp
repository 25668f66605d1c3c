#include "platform/output_file.h"

#include <algorithm>

namespace platform {

Result CheckOutputPath(const std::string& path) {
  PathKind kind = PathKind::kMissing;
  if (!ExaminePath(path.c_str(), kind)) return LastErrorResult("Examining the output");
  if (kind == PathKind::kMissing || kind == PathKind::kFile) return Success();
  // Never a folder, a link, or a device or pipe that a failed write would otherwise
  // leave damaged or deleted.
  return Result::Failure(kErrorBadFileType, "the output must be a regular file or not exist");
}

OutputFile::~OutputFile() { Discard(); }

Result OutputFile::Create(const std::string& finalPath, FailureRecord& record) {
  Discard();
  record.path = finalPath;
  const Result checked = CheckOutputPath(finalPath);
  if (!checked) return checked;
  std::string created;
  if (!CreateTemporaryBeside(file_, finalPath.c_str(), created)) {
    return LastErrorResult("cannot create a new file beside");
  }
  // Armed before anything is written; a guard that finds no free slot still leaves the
  // file to the destructor.
  temporary_ = created;
  final_ = finalPath;
  guard_.reset(new RemoveOnInterrupt(temporary_));
  return Success();
}

Result OutputFile::Write(const void* data, std::size_t size, FailureRecord& record) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, 1u << 30));
    std::uint32_t written = 0;
    if (!file_.Write(bytes + done, piece, written) || written == 0) {
      if (written == 0 && GetLastErrorCode() == kErrorSuccess) SetLastErrorCode(kErrorDiskFull);
      record.path = temporary_;
      return LastErrorResult("cannot write");
    }
    done += written;
  }
  return Success();
}

Result OutputFile::Commit(FailureRecord& record) {
  file_.Close();
  record.path = final_;
  // Checked again: something else may have taken the final name meanwhile.
  const Result checked = CheckOutputPath(final_);
  if (!checked) {
    Discard();
    return checked;
  }
  if (!MoveIntoPlace(temporary_.c_str(), final_.c_str())) {
    const Result failed = LastErrorResult("cannot rename the new file to");
    Discard();
    return failed;
  }
  guard_.reset();
  temporary_.clear();
  return Success();
}

void OutputFile::Discard() {
  file_.Close();
  if (!temporary_.empty()) RemoveFile(temporary_.c_str());
  guard_.reset();
  temporary_.clear();
}

}  // namespace platform
