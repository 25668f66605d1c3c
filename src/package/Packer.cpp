#include "package/Packer.h"

#include <LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/safe_files.h"

namespace package {

namespace {

#ifdef _WIN32
constexpr char kNativeSeparator = '\\';
#else
constexpr char kNativeSeparator = '/';
#endif

// The unpacked stream and the package, each with the 136-byte prefix in front in the
// engine's buffer, must stay within 32 bits.
constexpr std::uint64_t kMaxStream = 0xFFFFFFFFull - kPrefixSize;

std::string SystemError(const std::string& what, const std::string& path) {
  const platform::ErrorCode code = platform::GetLastErrorCode();
  std::string text = platform::ErrorText(code);
  if (text.empty()) text = "error " + std::to_string(code);
  return what + " " + path + ": " + text;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + kNativeSeparator + name;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Siblings in ascending order of their upper-cased names, character by character.
int CompareUpper(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(Upper(a[i]));
    const auto cb = static_cast<unsigned char>(Upper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ASCII only, and nothing Windows cannot hold in a file name or the format uses itself.
const char* NameProblem(const std::string& name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return "not ASCII";
    if (u < 0x20 || u == 0x7F) return "control character";
    if (c == ':') return "colon";
    if (std::strchr("\\/*?\"<>|", c) != nullptr) return "character not allowed in file names";
  }
  return nullptr;
}

bool CollectFolder(const std::string& sourcePath, const std::string& prefix,
                   const platform::FileIdentity& expected, std::vector<PackEntry>& entries,
                   std::string& error) {
  std::vector<platform::FolderItem> items;
  platform::FileIdentity listed;
  if (!platform::ListFolder(sourcePath.c_str(), items, &listed)) {
    error = platform::GetLastErrorCode() == platform::kErrorStoppedOnSymlink
                ? "folder replaced by a symbolic link while packing: " + sourcePath
                : SystemError("cannot read the folder", sourcePath);
    return false;
  }
  if (!platform::SameFile(listed, expected)) {
    error = "folder replaced while packing: " + sourcePath;
    return false;
  }
  std::sort(items.begin(), items.end(),
            [](const platform::FolderItem& a, const platform::FolderItem& b) {
              const int c = CompareUpper(a.name, b.name);
              return c != 0 ? c < 0 : a.name < b.name;
            });
  for (std::size_t i = 0; i < items.size(); ++i) {
    const platform::FolderItem& item = items[i];
    const std::string path = JoinPath(sourcePath, item.name);
    if (i > 0 && CompareUpper(items[i - 1].name, item.name) == 0) {
      error = "names that differ only in case cannot both be unpacked on Windows: " + path;
      return false;
    }
    if (const char* problem = NameProblem(item.name)) {
      error = "a package cannot carry this name (" + std::string(problem) + "): " + path;
      return false;
    }
    // Links are refused rather than followed: following one could pull in files from
    // outside the tree, repeat a subtree or loop, and the package would not show the tree.
    if (item.kind == platform::FolderItemKind::kLink) {
      error = "symbolic links are not packed: " + path;
      return false;
    }
    if (item.kind == platform::FolderItemKind::kOther) {
      error = "neither a file nor a folder: " + path;
      return false;
    }
    const bool isFile = item.kind == platform::FolderItemKind::kFile;
    std::string name = prefix + item.name;
    if (!isFile) name += '\\';
    if (name.size() > kMaxNameLength) {
      error = "a package cannot carry this name (longer than " + std::to_string(kMaxNameLength) +
              " characters): " + path;
      return false;
    }
    entries.push_back(PackEntry{name, path, isFile, isFile ? item.size : 0, item.identity});
    if (!isFile && !CollectFolder(path, name, item.identity, entries, error)) return false;
  }
  return true;
}

bool ReadWholeFile(const PackEntry& entry, std::uint8_t* destination, std::string& error) {
  platform::File file;
  platform::FileIdentity identity;
  if (!platform::OpenRegularForRead(file, entry.sourcePath.c_str(), identity)) {
    const platform::ErrorCode code = platform::GetLastErrorCode();
    if (code == platform::kErrorStoppedOnSymlink) {
      error = "file replaced by a symbolic link while packing: " + entry.sourcePath;
    } else if (code == platform::kErrorBadFileType) {
      error = "file replaced by a pipe, device or socket while packing: " + entry.sourcePath;
    } else {
      error = SystemError("cannot open", entry.sourcePath);
    }
    return false;
  }
  if (!platform::SameFile(identity, entry.identity)) {
    error = "file replaced while packing: " + entry.sourcePath;
    return false;
  }
  std::uint64_t size = 0;
  if (!file.Size(size)) {
    error = SystemError("cannot read the size of", entry.sourcePath);
    return false;
  }
  if (size != entry.size) {
    error = "file changed while packing: " + entry.sourcePath;
    return false;
  }
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t left = size - done;
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1u << 30));
    std::uint32_t got = 0;
    if (!file.Read(destination + done, piece, got)) {
      error = SystemError("cannot read", entry.sourcePath);
      return false;
    }
    if (got == 0) {
      error = "file changed while packing: " + entry.sourcePath;
      return false;
    }
    done += got;
  }
  return true;
}

void* LzmaAlloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
ISzAlloc gLzmaAllocator = {LzmaAlloc, LzmaFree};

struct ProgressShared {
  const PackOptions* options;
  std::uint64_t total;
  std::atomic<std::uint64_t> done[kChunkCount];
  std::atomic<std::uint64_t> lastPercent;
};

struct ChunkTask {
  ICompressProgress progress;  // first, so that the encoder's pointer leads back here
  ProgressShared* shared;
  std::uint32_t index;
  const std::uint8_t* source;
  std::uint32_t sourceSize;
  bool writeEndMarker;
  std::vector<std::uint8_t> output;
  SRes result;
};

SRes ReportProgress(void* p, UInt64 inSize, UInt64) {
  auto* task = static_cast<ChunkTask*>(p);
  ProgressShared& shared = *task->shared;
  shared.done[task->index].store(inSize, std::memory_order_relaxed);
  std::uint64_t sum = 0;
  for (const auto& d : shared.done) sum += d.load(std::memory_order_relaxed);
  const std::uint64_t percent = shared.total == 0 ? 100 : sum * 100 / shared.total;
  std::uint64_t last = shared.lastPercent.load(std::memory_order_relaxed);
  while (percent > last) {
    if (shared.lastPercent.compare_exchange_weak(last, percent)) {
      shared.options->progress(shared.options->progressContext, sum, shared.total);
      break;
    }
  }
  return SZ_OK;
}

std::uint32_t CompressChunk(void* argument) {
  auto* task = static_cast<ChunkTask*>(argument);
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = kDictionarySize;
  // A smaller window for a small chunk saves memory; its matches stay valid under the
  // 16 MiB dictionary that the chunk record announces.
  props.reduceSize = task->sourceSize;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.writeEndMark = task->writeEndMarker ? 1 : 0;
  props.numThreads = 1;
  // Room for incompressible data, which LZMA grows a little.
  SizeT capacity = static_cast<SizeT>(task->sourceSize) + task->sourceSize / 3 + 4096;
  task->output.resize(capacity);
  Byte encodedProps[LZMA_PROPS_SIZE];
  SizeT encodedPropsSize = LZMA_PROPS_SIZE;
  ICompressProgress* progress =
      task->shared->options->progress != nullptr ? &task->progress : nullptr;
  task->result = LzmaEncode(task->output.data(), &capacity, task->source, task->sourceSize, &props,
                            encodedProps, &encodedPropsSize, static_cast<int>(props.writeEndMark),
                            progress, &gLzmaAllocator, &gLzmaAllocator);
  task->output.resize(task->result == SZ_OK ? capacity : 0);
  return 0;
}

}  // namespace

bool CollectEntries(const std::string& sourceFolder, std::vector<PackEntry>& entries,
                    std::string& error) {
  entries.clear();
  if (!platform::IsFolder(sourceFolder.c_str())) {
    error = "not a folder: " + sourceFolder;
    return false;
  }
  return CollectFolder(sourceFolder, std::string(), platform::FileIdentity{}, entries, error);
}

bool BuildStream(const std::vector<PackEntry>& entries, std::vector<std::uint8_t>& stream,
                 PackageHeader& header, std::string& error) {
  std::uint64_t fileBytes = 0;
  std::uint64_t nameBytes = 0;
  std::uint64_t files = 0;
  for (const PackEntry& e : entries) {
    fileBytes += e.size;
    nameBytes += e.name.size() + 1;
    if (e.isFile) ++files;
    if (fileBytes > kMaxStream || nameBytes > kMaxStream) break;
  }
  const std::uint64_t table = static_cast<std::uint64_t>(entries.size()) * kEntrySize;
  std::uint64_t length = table + fileBytes + nameBytes;
  length += (kChunkCount - length % kChunkCount) % kChunkCount;
  if (fileBytes > kMaxStream || nameBytes > kMaxStream || length > kMaxStream) {
    error = "the folder's contents exceed the 4 GiB that a package can hold";
    return false;
  }
  stream.assign(static_cast<std::size_t>(length), 0);
  header =
      PackageHeader{static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(files),
                    static_cast<std::uint32_t>(table), static_cast<std::uint32_t>(length)};
  auto dataOffset = static_cast<std::uint32_t>(table);
  auto nameOffset = static_cast<std::uint32_t>(table + fileBytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackEntry& e = entries[i];
    EntryRecord record{e.isFile ? 1u : 0u, nameOffset, e.isFile ? dataOffset : 0u,
                       static_cast<std::uint32_t>(e.size)};
    WriteEntry(stream.data() + i * kEntrySize, record);
    if (e.isFile) {
      if (!ReadWholeFile(e, stream.data() + dataOffset, error)) return false;
      dataOffset += static_cast<std::uint32_t>(e.size);
    }
    std::memcpy(stream.data() + nameOffset, e.name.c_str(), e.name.size() + 1);
    nameOffset += static_cast<std::uint32_t>(e.name.size() + 1);
  }
  return true;
}

bool CompressPackage(const PackageHeader& header, const std::vector<std::uint8_t>& stream,
                     const std::uint32_t (&chunkSizes)[kChunkCount],
                     std::vector<std::uint8_t>& package, std::string& error,
                     const PackOptions& options, bool writeEndMarker) {
  std::uint64_t sum = 0;
  for (const std::uint32_t s : chunkSizes) sum += s;
  if (sum != stream.size()) {
    error = "chunk sizes do not add up to the stream's length";
    return false;
  }
  ProgressShared shared;
  shared.options = &options;
  shared.total = sum;
  for (auto& d : shared.done) d.store(0);
  shared.lastPercent.store(0);

  ChunkTask tasks[kChunkCount];
  platform::Thread threads[kChunkCount];
  std::uint64_t offset = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkTask& t = tasks[k];
    t.progress.Progress = ReportProgress;
    t.shared = &shared;
    t.index = k;
    t.source = stream.data() + offset;
    t.sourceSize = chunkSizes[k];
    t.writeEndMarker = writeEndMarker;
    t.result = SZ_ERROR_FAIL;
    offset += chunkSizes[k];
  }
  // All five at once; a chunk whose thread cannot start is compressed here.
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (!threads[k].Start(CompressChunk, &tasks[k])) CompressChunk(&tasks[k]);
  }
  platform::JoinAll(threads, kChunkCount);

  std::uint64_t packageSize = kPrefixSize;
  for (const ChunkTask& t : tasks) {
    if (t.result != SZ_OK) {
      error = t.result == SZ_ERROR_MEM
                  ? "not enough memory to compress"
                  : "compression failed (LZMA error " + std::to_string(t.result) + ")";
      return false;
    }
    packageSize += t.output.size();
  }
  if (packageSize > 0xFFFFFFFFull) {
    error = "the package would exceed 4 GiB";
    return false;
  }
  package.assign(kPrefixSize, 0);
  package.reserve(static_cast<std::size_t>(packageSize));
  WriteHeader(package.data(), header);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkRecord record{static_cast<std::uint32_t>(tasks[k].output.size()),
                       static_cast<std::uint32_t>(package.size()),
                       chunkSizes[k],
                       kPropsSize,
                       {}};
    std::memcpy(record.props, kPackProps, kPropsSize);
    WriteChunkRecord(package.data(), k, record);
    package.insert(package.end(), tasks[k].output.begin(), tasks[k].output.end());
  }
  return true;
}

bool PackFolder(const std::string& sourceFolder, std::vector<std::uint8_t>& package,
                std::string& error, const PackOptions& options) {
  try {
    std::vector<PackEntry> entries;
    if (!CollectEntries(sourceFolder, entries, error)) return false;
    if (options.listed != nullptr) options.listed(options.listedContext);
    std::vector<std::uint8_t> stream;
    PackageHeader header{};
    if (!BuildStream(entries, stream, header, error)) return false;
    const std::uint32_t part = header.unpackedTotal / kChunkCount;
    const std::uint32_t sizes[kChunkCount] = {part, part, part, part, part};
    return CompressPackage(header, stream, sizes, package, error, options);
  } catch (const std::bad_alloc&) {
    error = "not enough memory";
    return false;
  }
}

namespace {

bool WriteAll(platform::File& file, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    std::uint32_t written = 0;
    if (!file.Write(bytes.data() + done, piece, written) || written == 0) {
      if (written == 0 && platform::GetLastErrorCode() == platform::kErrorSuccess) {
        platform::SetLastErrorCode(platform::kErrorDiskFull);
      }
      return false;
    }
    done += written;
  }
  return true;
}

// The output may replace a regular file only: never a folder, a link, or a device or pipe
// that a failed write would otherwise leave damaged or deleted.
bool CheckOutputPath(const std::string& outputPath, std::string& error) {
  platform::PathKind kind = platform::PathKind::kMissing;
  if (!platform::ExaminePath(outputPath.c_str(), kind)) {
    error = SystemError("cannot examine the output", outputPath);
    return false;
  }
  if (kind == platform::PathKind::kMissing || kind == platform::PathKind::kFile) return true;
  const char* what = kind == platform::PathKind::kFolder ? "a folder"
                     : kind == platform::PathKind::kLink ? "a symbolic link"
                                                         : "a device, pipe or socket";
  error = "the output must be a regular file or not exist, and " + outputPath + " is " + what;
  return false;
}

}  // namespace

bool PackFolderToFile(const std::string& sourceFolder, const std::string& outputPath,
                      std::string& error, const PackOptions& options) {
  if (!CheckOutputPath(outputPath, error)) return false;
  std::vector<std::uint8_t> package;
  if (!PackFolder(sourceFolder, package, error, options)) return false;
  platform::File file;
  std::string temporary;
  if (!platform::CreateTemporaryBeside(file, outputPath.c_str(), temporary)) {
    error = SystemError("cannot create a new file beside", outputPath);
    return false;
  }
  const platform::RemoveOnInterrupt guard(temporary);
  bool ok = WriteAll(file, package);
  if (!ok) error = SystemError("cannot write", temporary);
  file.Close();
  // Checked again: something else may have taken the output's name meanwhile.
  ok = ok && CheckOutputPath(outputPath, error);
  if (ok && !platform::MoveIntoPlace(temporary.c_str(), outputPath.c_str())) {
    error = SystemError("cannot rename " + temporary + " to", outputPath);
    ok = false;
  }
  if (!ok) platform::RemoveFile(temporary.c_str());
  return ok;
}

}  // namespace package
