#include "package/Packer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "package/Lzma.h"
#include "platform/paths.h"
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
  if (platform::EndsWithSeparator(folder.c_str())) return folder + name;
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

// The largest dictionary the encoder takes.
constexpr std::uint32_t kMaxEncoderDictionary = 1u << 30;

struct ChunkTask;

struct ProgressShared {
  const PackOptions* options;
  const ChunkTask* tasks;
  std::size_t taskCount;
  std::uint64_t total;
  std::atomic<std::uint64_t> lastPercent;
};

struct ChunkTask {
  ProgressShared* shared;
  const std::uint8_t* source;
  std::uint32_t sourceSize;
  bool writeEndMarker;
  PackLevel level;
  std::atomic<std::uint64_t> done;
  // Not zero-filled, so that only the bytes the encoder writes take memory.
  std::unique_ptr<std::uint8_t[]> output;
  std::size_t outputSize;
  std::uint8_t props[kPropsSize];
  platform::Result result;
};

bool ReportProgress(void* p, std::uint64_t inSize) {
  auto* task = static_cast<ChunkTask*>(p);
  ProgressShared& shared = *task->shared;
  task->done.store(inSize, std::memory_order_relaxed);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < shared.taskCount; ++i) {
    sum += shared.tasks[i].done.load(std::memory_order_relaxed);
  }
  const std::uint64_t percent = shared.total == 0 ? 100 : sum * 100 / shared.total;
  std::uint64_t last = shared.lastPercent.load(std::memory_order_relaxed);
  while (percent > last) {
    if (shared.lastPercent.compare_exchange_weak(last, percent)) {
      shared.options->progress(shared.options->progressContext, sum, shared.total);
      break;
    }
  }
  return true;
}

LzmaEncodeSettings EncoderSettings(ChunkTask& task) {
  LzmaEncodeSettings settings;
  if (task.level == PackLevel::kBest) {
    // Every match within the chunk is in reach; the one-call decoder decodes into the
    // output buffer, so a large dictionary costs the stub no memory.
    settings.level = 9;
    settings.dictionarySize =
        std::min(std::max<std::uint32_t>(task.sourceSize, 1u << 16), kMaxEncoderDictionary);
  } else {
    settings.level = 5;
    settings.dictionarySize = kDictionarySize;
  }
  settings.endMarker = task.writeEndMarker;
  if (task.shared->options->progress != nullptr) {
    settings.progress = ReportProgress;
    settings.progressContext = &task;
  }
  return settings;
}

void CompressChunk(ChunkTask* task) {
  const LzmaEncodeSettings settings = EncoderSettings(*task);
  // Room for incompressible data, which LZMA grows a little.
  std::size_t capacity = static_cast<std::size_t>(task->sourceSize) + task->sourceSize / 3 + 4096;
  task->output.reset(new (std::nothrow) std::uint8_t[capacity]);
  if (!task->output) {
    task->result = platform::Result::Failure(platform::kErrorNotEnoughMemory, "Compressing");
    return;
  }
  std::uint8_t encodedProps[kPropsSize];
  task->result = LzmaEncodeStream(platform::ByteView(task->source, task->sourceSize), settings,
                                  task->output.get(), capacity, encodedProps, HeapAllocator());
  task->outputSize = task->result ? capacity : 0;
  // The fixed layout announces 16 MiB whatever window a small chunk used.
  if (task->level == PackLevel::kBest) {
    std::memcpy(task->props, encodedProps, kPropsSize);
  } else {
    std::memcpy(task->props, kPackProps, kPropsSize);
  }
}

// Workers take the chunks, largest first, from one shared counter.
struct TaskPool {
  ChunkTask* tasks;
  const std::size_t* order;
  std::size_t count;
  std::atomic<std::size_t> next;
};

std::uint32_t RunPoolWorker(void* argument) {
  auto* pool = static_cast<TaskPool*>(argument);
  for (;;) {
    const std::size_t i = pool->next.fetch_add(1);
    if (i >= pool->count) break;
    CompressChunk(&pool->tasks[pool->order[i]]);
  }
  return 0;
}

// Compresses every task with at most `jobs` encoders at once, this thread among them.
void RunTasks(ChunkTask* tasks, std::size_t count, unsigned jobs) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [tasks](std::size_t a, std::size_t b) {
    return tasks[a].sourceSize > tasks[b].sourceSize;
  });
  TaskPool pool{tasks, order.data(), count, {0}};
  std::size_t workers = jobs == 0 ? platform::ProcessorCount() : jobs;
  workers = std::max<std::size_t>(1, std::min(workers, count));
  std::vector<platform::Thread> threads(workers - 1);
  // A worker whose thread cannot start leaves its share to the others.
  for (platform::Thread& thread : threads) thread.Start(RunPoolWorker, &pool);
  RunPoolWorker(&pool);
  platform::JoinAll(threads.data(), threads.size());
}

void InitTasks(ChunkTask* tasks, const std::vector<std::uint8_t>& stream,
               const std::uint32_t (&chunkSizes)[kChunkCount], ProgressShared& shared,
               PackLevel level, bool writeEndMarker) {
  std::uint64_t offset = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkTask& t = tasks[k];
    t.shared = &shared;
    t.source = stream.data() + offset;
    t.sourceSize = chunkSizes[k];
    t.writeEndMarker = writeEndMarker;
    t.level = level;
    t.done.store(0);
    t.outputSize = 0;
    t.result = platform::Result::Failure(platform::kErrorInvalidData, "Compressing");
    offset += chunkSizes[k];
  }
}

// Header, chunk table and the compressed chunks back to back; frees each chunk's output
// once it is copied.
bool AssemblePackage(const PackageHeader& header, const std::uint32_t (&chunkSizes)[kChunkCount],
                     ChunkTask* tasks, std::vector<std::uint8_t>& package, std::string& error) {
  std::uint64_t packageSize = kPrefixSize;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkTask& t = tasks[k];
    if (!t.result) {
      error = t.result.code() == platform::kErrorNotEnoughMemory
                  ? "not enough memory to compress"
                  : "compression failed (error " + std::to_string(t.result.code()) + ")";
      return false;
    }
    packageSize += t.outputSize;
  }
  if (packageSize > 0xFFFFFFFFull) {
    error = "the package would exceed 4 GiB";
    return false;
  }
  package.assign(kPrefixSize, 0);
  package.reserve(static_cast<std::size_t>(packageSize));
  WriteHeader(package.data(), header);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkTask& t = tasks[k];
    ChunkRecord record{static_cast<std::uint32_t>(t.outputSize),
                       static_cast<std::uint32_t>(package.size()),
                       chunkSizes[k],
                       kPropsSize,
                       {}};
    std::memcpy(record.props, t.props, kPropsSize);
    WriteChunkRecord(package.data(), k, record);
    package.insert(package.end(), t.output.get(), t.output.get() + t.outputSize);
    t.output.reset();
  }
  return true;
}

// The kind of a file's content: its extension, upper-cased, then its own name.
struct KindKey {
  std::string extension;
  std::string name;
};

KindKey KindOf(const std::string& entryName) {
  const std::size_t slash = entryName.find_last_of('\\');
  std::string name = slash == std::string::npos ? entryName : entryName.substr(slash + 1);
  for (char& c : name) c = Upper(c);
  const std::size_t dot = name.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  return KindKey{extension, name};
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
                 PackageHeader& header, std::string& error, bool groupByKind) {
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
  // Where each file's content goes: in entry order, or grouped by kind so that similar
  // contents meet within one dictionary window.
  std::vector<std::size_t> contentOrder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isFile) contentOrder.push_back(i);
  }
  if (groupByKind) {
    std::vector<KindKey> kinds(entries.size());
    for (const std::size_t i : contentOrder) kinds[i] = KindOf(entries[i].name);
    std::stable_sort(contentOrder.begin(), contentOrder.end(),
                     [&kinds](std::size_t a, std::size_t b) {
                       if (kinds[a].extension != kinds[b].extension) {
                         return kinds[a].extension < kinds[b].extension;
                       }
                       return kinds[a].name < kinds[b].name;
                     });
  }
  std::vector<std::uint32_t> dataOffsets(entries.size(), 0);
  auto dataOffset = static_cast<std::uint32_t>(table);
  for (const std::size_t i : contentOrder) {
    dataOffsets[i] = dataOffset;
    if (!ReadWholeFile(entries[i], stream.data() + dataOffset, error)) return false;
    dataOffset += static_cast<std::uint32_t>(entries[i].size);
  }
  auto nameOffset = static_cast<std::uint32_t>(table + fileBytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackEntry& e = entries[i];
    EntryRecord record{e.isFile ? 1u : 0u, nameOffset, dataOffsets[i],
                       static_cast<std::uint32_t>(e.size)};
    WriteEntry(stream.data() + i * kEntrySize, record);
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
  ChunkTask tasks[kChunkCount];
  ProgressShared shared{&options, tasks, kChunkCount, sum, {0}};
  InitTasks(tasks, stream, chunkSizes, shared, options.level, writeEndMarker);
  RunTasks(tasks, kChunkCount, options.jobs);
  return AssemblePackage(header, chunkSizes, tasks, package, error);
}

bool PrepareFolder(const std::string& sourceFolder, PackLevel level, PackSource& source,
                   std::string& error, PackListed listed, void* listedContext) {
  try {
    std::vector<PackEntry> entries;
    if (!CollectEntries(sourceFolder, entries, error)) return false;
    if (listed != nullptr) listed(listedContext);
    if (!BuildStream(entries, source.stream, source.header, error, level == PackLevel::kBest)) {
      return false;
    }
    // Five equal chunks in both layouts: the stream's length is a multiple of five.
    const std::uint32_t part = source.header.unpackedTotal / kChunkCount;
    for (std::uint32_t& size : source.chunkSizes) size = part;
    return true;
  } catch (const std::bad_alloc&) {
    error = "not enough memory";
    return false;
  }
}

bool CompressPackages(const PackSource* sources, std::size_t count,
                      std::vector<std::uint8_t>* packages, std::string& error,
                      const PackOptions& options) {
  try {
    const std::size_t taskCount = count * kChunkCount;
    std::unique_ptr<ChunkTask[]> tasks(new ChunkTask[taskCount]);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += sources[i].stream.size();
    ProgressShared shared{&options, tasks.get(), taskCount, total, {0}};
    for (std::size_t i = 0; i < count; ++i) {
      InitTasks(&tasks[i * kChunkCount], sources[i].stream, sources[i].chunkSizes, shared,
                options.level, false);
    }
    RunTasks(tasks.get(), taskCount, options.jobs);
    for (std::size_t i = 0; i < count; ++i) {
      if (!AssemblePackage(sources[i].header, sources[i].chunkSizes, &tasks[i * kChunkCount],
                           packages[i], error)) {
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    error = "not enough memory";
    return false;
  }
}

bool PackFolder(const std::string& sourceFolder, std::vector<std::uint8_t>& package,
                std::string& error, const PackOptions& options) {
  PackSource source;
  if (!PrepareFolder(sourceFolder, options.level, source, error, options.listed,
                     options.listedContext)) {
    return false;
  }
  if (options.check != nullptr && !options.check(options.checkContext, source, error)) return false;
  return CompressPackages(&source, 1, &package, error, options);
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
