// The parallel unpacking engine: decodes a package's five chunks at once on a pool of
// workers fed through a work port, each straight into the files it holds.
#pragma once

#include <cstdint>

#include "package/PackageFormat.h"
#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace package {

class CreatedTree;
struct TargetFolder;

// Unpacks `package` under `targetFolder`, a path that ends with a backslash. Succeeds when
// every folder and file was unpacked. The entry table and the names are checked before
// anything is created; the five chunks are then decoded at once, each through a window of
// its own, and written straight to their files while each file's check is computed, so
// that memory stays bounded whatever the package's size. The chunks that the checks do not
// need start decoding while the checks go on, and the chunk they decoded last is written
// from memory when it fits the reserve below.
// Fails with 87 for a null argument (no bytes or no folder), 13 for a package that fails
// the reader's checks (nothing is created), 23 for damaged content (a chunk that does not
// end cleanly, a file whose content fails its check), the read's error when the package
// cannot be read, 8 when memory or a thread cannot be had, or else the error of the first
// entry (in entry order) that could not be created or written (a full disk: 112). Whatever
// the failure, every file and folder that the call created is removed again and what was
// there before stays (an existing file that an entry replaced is gone). When it returns, every
// file it created is written and closed and its workers have ended. Below the target
// folder's parent nothing is entered through a link: a link, pipe or device where an
// entry goes fails that entry (681, 222), and an existing file is replaced by a new one.
// Two calls may run at the same time on different threads; they share nothing.
platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder);
// What an unpacking took, for a caller that reports it: the files the package holds and
// each chunk's time from its start on a worker to its end, in milliseconds.
struct UnpackReport {
  std::uint32_t files = 0;
  std::uint32_t chunkMs[kChunkCount] = {};
};

// The same under `target` into a tree of the caller's (fresh, made with the reserve it
// keeps of the last structure chunk), which still names what the call created after it
// succeeded: a caller that unpacks several packages as one removes them all when one fails.
// Null: a tree of the call's own.
platform::Result UnpackPackage(const platform::ByteSource& package, const TargetFolder& target,
                               CreatedTree* tree, UnpackReport* report = nullptr);
// The same with the most the structure pass may keep of the chunk it decodes last (with
// the table and names) instead of kKeptChunkReserve: a chunk that does not fit is decoded
// twice.
platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder,
                               std::uint64_t keptReserve);
// The same for a package in memory.
platform::Result UnpackPackage(platform::ByteView package, const char* targetFolder);

// Creates the folders of `path` prefix by prefix up to its last separator (backslash or
// slash), never a drive's root. Returns 1 when they all exist afterwards, 0 at the first
// that can neither be created nor exists (the last error says why). A prefix longer than
// 2047 characters is not created (ERROR_FILENAME_EXCED_RANGE).
std::uint32_t CreateDirectoryPath(const char* path);

// Five workers per processor, at most ten.
unsigned WorkerCountFor(unsigned processors);

}  // namespace package
