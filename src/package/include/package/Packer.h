// The packer: turns a folder into a package. Entries come from a depth-first pre-order walk
// with siblings ordered by their upper-cased names; the unpacked stream holds the entry
// table, the file contents and the names, padded with zero bytes to a multiple of five; it
// is cut into five equal chunks that are compressed at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "platform/platform.h"

namespace package {

// The longest entry name the packer writes (a folder's trailing backslash included). The
// engine builds each path as target folder + name in one buffer and creates folders
// through a 2048-byte work area, so this leaves 1024 characters for the target folder.
constexpr std::size_t kMaxNameLength = 1023;
static_assert(kMaxNameLength <= kMaxEntryNameLength, "the reader must accept every name");

struct PackEntry {
  std::string name;        // as stored: backslash separators, folders end with one
  std::string sourcePath;  // where the packer reads it
  bool isFile;
  std::uint64_t size;
  platform::FileIdentity identity = {};  // as listed; the file read must still be this one
};

// Called from the compressing threads with the number of input bytes compressed so far; a
// call comes at most once per percent.
using PackProgress = void (*)(void* context, std::uint64_t done, std::uint64_t total);

enum class PackLevel {
  // The fixed layout: contents in entry order, 16 MiB dictionary, encoder level 5.
  kDefault,
  // Smaller packages that every reader takes: contents grouped by kind (extension, then
  // name), each chunk compressed with a dictionary as large as itself and level 9.
  kBest,
};

// Called once the folder has been listed, before any file is read: the moment a tree that
// changes under the packer is most likely to change (tests change it here).
using PackListed = void (*)(void* context);

struct PackSource;

// Called once the folder has been read into its unpacked stream, before it is compressed:
// a check of the caller's own (setupkit measures the entries as the stub will); false with
// `error` set ends the pack.
using PackCheck = bool (*)(void* context, const PackSource& source, std::string& error);

struct PackOptions {
  PackProgress progress = nullptr;
  void* progressContext = nullptr;
  PackListed listed = nullptr;
  void* listedContext = nullptr;
  PackCheck check = nullptr;
  void* checkContext = nullptr;
  PackLevel level = PackLevel::kDefault;
  // Chunks compressed at the same time, which bounds the encoders' memory (each holds
  // about ten times its dictionary); 0 means one per processor. The bytes written do
  // not depend on it.
  unsigned jobs = 0;
};

// A folder read into its unpacked stream and cut into chunks, ready to compress.
struct PackSource {
  PackageHeader header{};
  std::vector<std::uint8_t> stream;
  std::uint32_t chunkSizes[kChunkCount] = {};
};

// The source folder's entries in package order. Refuses links, items that are neither file
// nor folder, names the format cannot carry, and names that differ only in case.
bool CollectEntries(const std::string& sourceFolder, std::vector<PackEntry>& entries,
                    std::string& error);

// The unpacked stream of the entries, read from their source paths, and its header. With
// `groupByKind` the file contents follow one another by extension, then file name, then
// entry order, instead of in entry order.
bool BuildStream(const std::vector<PackEntry>& entries, std::vector<std::uint8_t>& stream,
                 PackageHeader& header, std::string& error, bool groupByKind = false);

// Collects and reads a folder into `source`, laid out for `level`. `listed` is called
// between the listing and the reading.
bool PrepareFolder(const std::string& sourceFolder, PackLevel level, PackSource& source,
                   std::string& error, PackListed listed = nullptr, void* listedContext = nullptr);

// Compresses several prepared packages on one pool of `options.jobs` encoders, so that
// packing two folders at once stays within the same memory bound. `packages` receives
// `count` packages. Progress counts the input bytes of all of them.
bool CompressPackages(const PackSource* sources, std::size_t count,
                      std::vector<std::uint8_t>* packages, std::string& error,
                      const PackOptions& options);

// Compresses `stream` cut into chunks of the given sizes (they must add up to its length)
// and assembles the package: header, chunk table, chunks back to back. With
// `writeEndMarker` each chunk ends with an LZMA end marker (packages made by PackFolder
// have none).
bool CompressPackage(const PackageHeader& header, const std::vector<std::uint8_t>& stream,
                     const std::uint32_t (&chunkSizes)[kChunkCount],
                     std::vector<std::uint8_t>& package, std::string& error,
                     const PackOptions& options = PackOptions(), bool writeEndMarker = false);

// The whole packer: folder to package bytes, or to a file. A file that changed type or
// identity since the listing fails the pack. The output file must be a regular file or not
// exist; it is written under a new name beside it and renamed into place when complete,
// so that a failure (or an interrupt) leaves an existing output as it was and no partial
// file behind.
bool PackFolder(const std::string& sourceFolder, std::vector<std::uint8_t>& package,
                std::string& error, const PackOptions& options = PackOptions());
bool PackFolderToFile(const std::string& sourceFolder, const std::string& outputPath,
                      std::string& error, const PackOptions& options = PackOptions());

}  // namespace package
