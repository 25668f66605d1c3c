// The careful file operations that are the same on every system: a single walk's
// overloads, each with a walk of its own that ends with the call.
#include "platform/safe_files.h"

namespace platform {

bool CreateFoldersBeneath(const char* path, std::size_t trustedLength) {
  FolderWalk walk;
  return CreateFoldersBeneath(path, trustedLength, walk);
}

bool CreateNewFileBeneath(File& file, const char* path, std::size_t trustedLength) {
  FolderWalk walk;
  return CreateNewFileBeneath(file, path, trustedLength, walk);
}

}  // namespace platform
