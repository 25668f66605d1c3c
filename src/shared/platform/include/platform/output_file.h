// The one owner of a file the tool writes: created new beside its final path, written,
// and put in place by one rename when complete. Until then a failure, the owner's end or
// an interrupt removes it, so that no partial output is ever left and an existing file
// under the final name stays as it was.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/result.h"
#include "platform/safe_files.h"

namespace platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Refuses a final path that is anything but a regular file or nothing (a folder, link,
  // pipe or device: kErrorBadFileType), then creates the new file beside it. `record`
  // names the path a failure concerns.
  Result Create(const std::string& finalPath, FailureRecord& record);
  // Open for writing (and reading back) until Commit or Discard.
  File& file() { return file_; }
  const File& file() const { return file_; }
  const std::string& temporaryPath() const { return temporary_; }
  // Writes all of `size` bytes at the file position (kErrorDiskFull when the system takes
  // none without saying why).
  Result Write(const void* data, std::size_t size, FailureRecord& record);
  // Closes the file, checks the final path again and renames the file into place.
  Result Commit(FailureRecord& record);
  // Closes and removes the file; nothing is left. Also what the destructor does.
  void Discard();

 private:
  File file_;
  std::string final_;
  std::string temporary_;
  std::unique_ptr<RemoveOnInterrupt> guard_;
};

// Whether `path` may be replaced by an output: missing or a regular file. A folder, link,
// pipe or device fails with kErrorBadFileType; a path that cannot be examined with the
// system's code.
Result CheckOutputPath(const std::string& path);

}  // namespace platform
