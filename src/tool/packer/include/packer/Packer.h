// The packer: turns a folder into a package. Entries come from a depth-first pre-order walk
// with siblings ordered by their upper-cased names; the unpacked stream holds the entry
// table (each file with the CRC-32 of its content), the file contents and the names,
// padded with zero bytes to a multiple of five; it is cut into five equal chunks that are
// compressed at the same time (--best lays it out otherwise: see PackLevel).
//
// Memory stays bounded whatever the folder holds: the listing, the table and the names
// are kept, but file contents are read straight from the files by each chunk's encoder,
// and the compressed chunks are spooled to a file beside the output before they are put
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace packer {

// The longest entry name the packer writes (a folder's trailing backslash included). The
// engine builds each path as target folder + name in one buffer and creates folders
// through a 2048-byte work area, so this leaves 1024 characters for the target folder.
constexpr std::size_t kMaxNameLength = 1023;
static_assert(kMaxNameLength <= package::kMaxEntryNameLength, "the reader must accept every name");

// --best gives each chunk a dictionary as large as itself, but never more than the fixed
// layout's: the stub decodes five chunks at once, each through a window of its dictionary,
// and a window as large as the chunk is fresh memory for every byte decoded, where one of
// 16 MiB is reused. On the bench's programs a 64 MiB cap made packages 0.5 % smaller but
// unpacked 6 % slower than the fixed layout's (and this cap 9 % faster), with twice the
// packing memory.
constexpr std::uint32_t kMaxBestDictionary = package::kDictionarySize;

// --best cuts a smaller stream into fewer chunks (kLeverFewerChunks): as many as it holds
// this length, at least one and at most five. Below 64 MiB the whole stream is one chunk,
// as in a one-stream installer, and decodes on one thread: a second chunk of a product of
// 40 to 50 MiB cost 0.4 to 1.5 % in the peer bench, where the stub's lead in unpack time
// was widest.
constexpr std::uint64_t kMinBestChunk = 32u << 20;

// The chunks that --best cuts a stream of `length` bytes into, the others holding one byte
// each: `length` / kMinBestChunk, at least one and at most five.
std::uint32_t BestChunkCount(std::uint64_t length);

// The largest dictionary --best gives one chunk: inspect decodes each chunk through a
// window of at most this (slotreport::kWindowLimit; the tool, which links both, checks
// that they agree).
constexpr std::uint32_t kMaxFewerChunksDictionary = 64u << 20;

// The largest dictionary --best gives each of `chunks` chunks: the windows that the stub
// decodes them through stay within the fixed layout's five of kMaxBestDictionary, and
// within kMaxFewerChunksDictionary (64, 32, 24, 16 and 16 MiB for one to five chunks: a
// size the properties state exactly).
std::uint32_t BestDictionaryCap(std::uint32_t chunks);

// The packer's own refusals (names, links, files that changed, sizes) fail with this
// code; any other code is the system's.
constexpr platform::ErrorCode kErrorRefused = platform::kErrorInvalidData;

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
  // The fixed layout: contents in entry order, 16 MiB dictionary, encoder level 9 with the
  // longest match length.
  kDefault,
  // Smaller packages that every reader takes: the names right after the entry table (the
  // engine checks them before it writes), alike contents side by side and identical files
  // stored once, chunks of unequal length cut at file boundaries, each compressed with a
  // dictionary as large as itself (at most kMaxBestDictionary, more when a small
  // stream is cut into fewer chunks), properties of its own and the strongest encoder
  // settings (see BestLever).
  kBest,
};

// What --best does beyond the fixed layout's level, as levers applied in this order; a
// lever count of n applies the first n (the bench measures each one's gain). With none,
// --best is level 9 with a dictionary as large as each of five equal chunks.
enum BestLever : unsigned {
  // Chunks of about equal length, cut where a file's content begins.
  kLeverFileCuts = 1,
  // Contents in a walk from each file to the one most alike by content (entry order where
  // nothing is alike), so that alike files share a chunk and the cuts fall between files
  // that are not alike.
  kLeverGroupAlike,
  // Identical files stored once, their entries sharing the content.
  kLeverDedupe,
  // Each chunk's literal and position bits (lc, lp, pb) chosen by trial on a sample.
  kLeverChunkProps,
  // The encoder's longest match length and search depth raised to their useful limits.
  kLeverEncoderKnobs,
  // A second layout compressed beside the walk's: contents grouped by extension (entry
  // order within one), cut where files are least alike. Neither order wins on every
  // kind of tree (the walk on programs, the grouping on small text files), so the
  // package keeps whichever is smaller, the walk's on a tie; it costs twice the CPU time.
  kLeverTwoOrders,
  // A stream shorter than five times kMinBestChunk cut into BestChunkCount chunks, each
  // with a dictionary up to BestDictionaryCap; the chunks left over hold one zero byte
  // each, added at the stream's end.
  kLeverFewerChunks,
};
constexpr unsigned kAllBestLevers = kLeverFewerChunks;

// Called once the folder has been listed, before any file is read: the moment a tree that
// changes under the packer is most likely to change (tests change it here).
using PackListed = void (*)(void* context);

struct PackSource;

// Called once the folder has been listed and laid out, before anything is compressed: a
// check of the caller's own (the tool measures the entries as the stub will); a failure
// ends the pack with it.
using PackCheck = platform::Result (*)(void* context, const PackSource& source,
                                       platform::FailureRecord& record);

struct PackOptions {
  PackProgress progress = nullptr;
  void* progressContext = nullptr;
  PackListed listed = nullptr;
  void* listedContext = nullptr;
  PackCheck check = nullptr;
  void* checkContext = nullptr;
  PackLevel level = PackLevel::kDefault;
  // For kBest: how many of the levers to apply (see BestLever).
  unsigned bestLevers = kAllBestLevers;
  // Chunks compressed at the same time, which bounds the encoders' memory (each holds
  // about ten times its dictionary); 0 means one per processor. The bytes written do
  // not depend on it.
  unsigned jobs = 0;
};

// A piece of the unpacked stream: bytes the source holds, or a file's content.
struct StreamSegment {
  std::uint64_t start;  // in the unpacked stream
  std::uint64_t size;
  bool isFile;
  std::size_t index;  // the file's entry, or the offset in PackSource::memory
};

// A folder listed and laid out as its unpacked stream, ready to compress: everything but
// the file contents, which are read while compressing.
struct PackSource {
  PackLevel level = PackLevel::kDefault;
  unsigned bestLevers = kAllBestLevers;
  package::PackageHeader header{};
  std::uint32_t chunkSizes[package::kChunkCount] = {};
  // --best: the largest dictionary a chunk is compressed with.
  std::uint32_t dictionaryCap = kMaxBestDictionary;
  std::vector<PackEntry> entries;
  // Each file's CRC-32, as the table holds it (0 for folders).
  std::vector<std::uint32_t> checks;
  // For each entry, the entry whose stored content it shares (its own index when it has
  // its own, or is a folder).
  std::vector<std::size_t> contentOf;
  // The table, then the names, then the padding.
  std::vector<std::uint8_t> memory;
  std::vector<StreamSegment> segments;  // in stream order, covering it whole
  // Another layout of the same entries (kLeverTwoOrders): both are compressed and the
  // smaller package is written, this one's on a tie. Checks of the stub's limits must
  // hold for both.
  std::unique_ptr<PackSource> alternative;
};

// The text of a failure for the tool's messages: a refusal as "what: path", a system
// failure as "what path: the system's text".
std::string FailureText(const platform::Result& failure, const platform::FailureRecord& record);

// The source folder's entries in package order. Refuses links, items that are neither file
// nor folder, names the format cannot carry, and names that differ only in case.
platform::Result CollectEntries(const std::string& sourceFolder, std::vector<PackEntry>& entries,
                                platform::FailureRecord& record);

// Lays out the unpacked stream of the entries for `level`: reads every file once for its
// CRC-32 (checking that it is still the file listed), then builds the table and the names
// and cuts the stream into chunks. The fixed layout is table, contents in entry order,
// names, padding, in five equal chunks; kBest applies the first `bestLevers` levers.
platform::Result LayOut(std::vector<PackEntry> entries, PackSource& source,
                        platform::FailureRecord& record, PackLevel level = PackLevel::kDefault,
                        unsigned bestLevers = kAllBestLevers);

// Collects and lays out a folder, for `level`. `listed` is called between the listing and
// the reading.
platform::Result PrepareFolder(const std::string& sourceFolder, PackLevel level, PackSource& source,
                               platform::FailureRecord& record, PackListed listed = nullptr,
                               void* listedContext = nullptr, unsigned bestLevers = kAllBestLevers);

// Where a package goes: written in order from its first byte.
class PackageSink {
 public:
  virtual ~PackageSink() = default;
  virtual platform::Result Write(const std::uint8_t* data, std::size_t size,
                                 platform::FailureRecord& record) = 0;
};

// Compresses several prepared packages on one pool of `options.jobs` encoders, so that
// packing two folders at once stays within the same memory bound, and writes package i to
// sinks[i]. The chunks are spooled to a new file beside `spoolBeside` (removed again), or
// kept in memory when it is empty. A file whose content changed since its layout fails.
// Progress counts the input bytes of all of them.
platform::Result CompressPackages(const PackSource* sources, std::size_t count,
                                  PackageSink* const* sinks, const std::string& spoolBeside,
                                  platform::FailureRecord& record, const PackOptions& options);

// Compresses `stream` cut into chunks of the given sizes (they must add up to its length)
// and assembles the package in memory: header, chunk table, chunks back to back. With
// `writeEndMarker` each chunk ends with an LZMA end marker (packages made by PackFolder
// have none). For packages laid out by hand.
platform::Result CompressPackage(const package::PackageHeader& header,
                                 const std::vector<std::uint8_t>& stream,
                                 const std::uint32_t (&chunkSizes)[package::kChunkCount],
                                 std::vector<std::uint8_t>& package,
                                 const PackOptions& options = PackOptions(),
                                 bool writeEndMarker = false);

// The whole packer: folder to package bytes in memory, or to a file. A file that changed
// type, identity, size or content since the listing fails the pack. The output file must
// be a regular file or not exist; it is written under a new name beside it and renamed
// into place when complete, so that a failure (or an interrupt) leaves an existing output
// as it was and no partial file behind.
platform::Result PackFolder(const std::string& sourceFolder, std::vector<std::uint8_t>& package,
                            platform::FailureRecord& record,
                            const PackOptions& options = PackOptions());
platform::Result PackFolderToFile(const std::string& sourceFolder, const std::string& outputPath,
                                  platform::FailureRecord& record,
                                  const PackOptions& options = PackOptions());

}  // namespace packer
