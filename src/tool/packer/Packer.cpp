#include "packer/Packer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "BestEncoder.h"
#include "PackStream.h"
#include "package/Crc32.h"
#include "package/Lzma.h"
#include "package/PackageReader.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace packer {

using package::kChunkCount;
using package::kEntrySize;
using package::kPrefixSize;
using package::kPropsSize;
using platform::FailureRecord;
using platform::Result;

namespace {

#ifdef _WIN32
constexpr char kNativeSeparator = '\\';
#else
constexpr char kNativeSeparator = '/';
#endif

// The unpacked stream and the package, each with the 136-byte prefix in front in the
// engine's buffer, must stay within 32 bits.
constexpr std::uint64_t kMaxStream = 0xFFFFFFFFull - kPrefixSize;

Result Refused(const char* what) { return Result::Failure(kErrorRefused, what); }

Result Fail(const Result& failure, FailureRecord& record, const std::string& path) {
  record.path = path;
  return failure;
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
    if (u >= 0x80) return "a package cannot carry this name (not ASCII)";
    if (u < 0x20 || u == 0x7F) return "a package cannot carry this name (control character)";
    if (c == ':') return "a package cannot carry this name (colon)";
    if (std::strchr("\\/*?\"<>|", c) != nullptr) {
      return "a package cannot carry this name (character not allowed in file names)";
    }
  }
  return nullptr;
}

Result CollectFolder(const std::string& sourcePath, const std::string& prefix,
                     const platform::FileIdentity& expected, std::vector<PackEntry>& entries,
                     FailureRecord& record) {
  std::vector<platform::FolderItem> items;
  platform::FileIdentity listed;
  if (!platform::ListFolder(sourcePath.c_str(), items, &listed)) {
    return Fail(platform::GetLastErrorCode() == platform::kErrorStoppedOnSymlink
                    ? Refused("folder replaced by a symbolic link while packing")
                    : platform::LastErrorResult("cannot read the folder"),
                record, sourcePath);
  }
  if (!platform::SameFile(listed, expected)) {
    return Fail(Refused("folder replaced while packing"), record, sourcePath);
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
      return Fail(Refused("names that differ only in case cannot both be unpacked on Windows"),
                  record, path);
    }
    if (const char* problem = NameProblem(item.name)) return Fail(Refused(problem), record, path);
    // Links are refused rather than followed: following one could pull in files from
    // outside the tree, repeat a subtree or loop, and the package would not show the tree.
    if (item.kind == platform::FolderItemKind::kLink) {
      return Fail(Refused("symbolic links are not packed"), record, path);
    }
    if (item.kind == platform::FolderItemKind::kOther) {
      return Fail(Refused("neither a file nor a folder"), record, path);
    }
    const bool isFile = item.kind == platform::FolderItemKind::kFile;
    std::string name = prefix + item.name;
    if (!isFile) name += '\\';
    static_assert(kMaxNameLength == 1023, "the refusal names the limit");
    if (name.size() > kMaxNameLength) {
      return Fail(Refused("a package cannot carry this name (longer than 1023 characters)"), record,
                  path);
    }
    entries.push_back(PackEntry{name, path, isFile, isFile ? item.size : 0, item.identity});
    if (!isFile) {
      const Result collected = CollectFolder(path, name, item.identity, entries, record);
      if (!collected) return collected;
    }
  }
  return platform::Success();
}

// A file's resemblance sketch: the smallest hashes of the 8-byte strings its content holds
// (a bottom-k sketch). Two files that share much of their strings share many of these
// values whatever the order of their contents, so sketches find files worth one window.
constexpr std::size_t kSketchSize = 64;
using Sketch = std::vector<std::uint64_t>;  // ascending, distinct, at most kSketchSize

class SketchBuilder {
 public:
  void Add(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      gram_ = (gram_ << 8) | data[i];
      if (seen_ < 7) {
        ++seen_;
        continue;
      }
      std::uint64_t h = gram_ * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 32;
      if (heap_.size() == kSketchSize && h >= heap_.front()) continue;
      if (std::find(heap_.begin(), heap_.end(), h) != heap_.end()) continue;
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end());
      if (heap_.size() > kSketchSize) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
      }
    }
  }
  Sketch Finish() {
    std::sort(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::uint64_t gram_ = 0;
  unsigned seen_ = 0;
  Sketch heap_;  // a max-heap while building
};

// How alike two files are: of the kSketchSize smallest values of both sketches together,
// how many both hold (an estimate of the share of strings they have in common).
unsigned Resemblance(const Sketch& a, const Sketch& b) {
  std::size_t i = 0, j = 0;
  unsigned common = 0;
  for (std::size_t taken = 0; taken < kSketchSize && i < a.size() && j < b.size(); ++taken) {
    if (a[i] == b[j]) {
      ++common;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return common;
}

// The CRC-32 of a listed file's content, read through a buffer, and its sketch when
// `sketch` is given; the file must still be the one listed, of the size listed.
Result CheckFile(const PackEntry& entry, std::vector<std::uint8_t>& buffer, std::uint32_t& crc,
                 SketchBuilder* sketch, FailureRecord& record) {
  platform::File file;
  const Result opened = OpenListedFile(entry, file);
  if (!opened) return Fail(opened, record, entry.sourcePath);
  crc = 0;
  std::uint64_t done = 0;
  while (done < entry.size) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size - done, buffer.size()));
    std::uint32_t got = 0;
    if (!file.Read(buffer.data(), piece, got)) {
      return Fail(platform::LastErrorResult("cannot read"), record, entry.sourcePath);
    }
    if (got == 0) return Fail(Refused("file changed while packing"), record, entry.sourcePath);
    crc = package::Crc32Update(crc, buffer.data(), got);
    if (sketch != nullptr) sketch->Add(buffer.data(), got);
    done += got;
  }
  return platform::Success();
}

// The files, in entry order: where their contents go unless --best reorders them.
std::vector<std::size_t> FilesInEntryOrder(const std::vector<PackEntry>& entries) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isFile) order.push_back(i);
  }
  return order;
}

// The kind of a file's content as its name tells it: the extension, upper-cased.
std::string KindOf(const std::string& entryName) {
  const std::size_t slash = entryName.find_last_of('\\');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = entryName.find_last_of('.');
  std::string kind =
      dot == std::string::npos || dot < start ? std::string() : entryName.substr(dot + 1);
  for (char& c : kind) c = Upper(c);
  return kind;
}

// `files` grouped by kind, in their given order within a kind: files of one folder are
// more alike than files of one name.
std::vector<std::size_t> GroupedByKind(const std::vector<PackEntry>& entries,
                                       std::vector<std::size_t> files) {
  std::vector<std::string> kinds(entries.size());
  for (const std::size_t i : files) kinds[i] = KindOf(entries[i].name);
  std::stable_sort(files.begin(), files.end(),
                   [&kinds](std::size_t a, std::size_t b) { return kinds[a] < kinds[b]; });
  return files;
}

// The groups of identical files that `contentOf` holds, each now kept by its first file
// in `order`.
std::vector<std::size_t> KeptFirstIn(const std::vector<std::size_t>& contentOf,
                                     const std::vector<std::size_t>& order) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> keeper(contentOf.size(), kNone);
  std::vector<std::size_t> result(contentOf.size());
  for (std::size_t i = 0; i < contentOf.size(); ++i) result[i] = i;
  for (const std::size_t i : order) {
    std::size_t& kept = keeper[contentOf[i]];
    if (kept == kNone) kept = i;
    result[i] = kept;
  }
  return result;
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Below this many shared sketch values two files are not taken for alike, and the walk
// keeps to entry order, which holds the files of one folder together.
constexpr unsigned kMinResemblance = 4;
// The walk compares every remaining file at each step, in time that grows with the square
// of the count; past this many files the order stays as it is.
constexpr std::size_t kMaxResemblanceFiles = 16384;

// `files` (in entry order) in a walk that goes from each file to the one most alike among
// those not yet placed, so that files worth one dictionary window end up side by side and a
// cut between two chunks falls where little is alike. Where nothing is alike, or the next
// file in entry order is as alike as any, the walk goes on in entry order; the first of
// equals wins, so the order is the same on every run.
std::vector<std::size_t> ResemblanceOrder(const std::vector<std::size_t>& files,
                                          const std::vector<Sketch>& sketches) {
  if (files.size() < 3 || files.size() > kMaxResemblanceFiles) return files;
  std::vector<std::size_t> rest(files.begin() + 1, files.end());
  std::vector<std::size_t> order(1, files.front());
  order.reserve(files.size());
  std::size_t next = 0;  // where the current file's successor in entry order stands in rest
  while (!rest.empty()) {
    const Sketch& current = sketches[order.back()];
    const std::size_t successor = next < rest.size() ? next : 0;
    std::size_t pick = successor;
    unsigned best = Resemblance(current, sketches[rest[successor]]);
    for (std::size_t j = 0; j < rest.size() && !current.empty(); ++j) {
      const unsigned r = Resemblance(current, sketches[rest[j]]);
      if (r > best) {
        best = r;
        pick = j;
      }
    }
    if (best < kMinResemblance) pick = successor;
    order.push_back(rest[pick]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(pick));
    next = pick;
  }
  return order;
}

// Whether two listed files of the same size hold the same bytes.
Result SameContent(const PackEntry& a, const PackEntry& b, bool& same, FailureRecord& record) {
  platform::File files[2];
  const PackEntry* entries[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    const Result opened = OpenListedFile(*entries[k], files[k]);
    if (!opened) return Fail(opened, record, entries[k]->sourcePath);
  }
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(1u << 18),
                                          std::vector<std::uint8_t>(1u << 18)};
  same = true;
  for (std::uint64_t done = 0; same && done < a.size;) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(a.size - done, buffers[0].size()));
    for (int k = 0; k < 2; ++k) {
      std::uint32_t got = 0;
      for (std::uint32_t at = 0; at < piece; at += got) {
        if (!files[k].Read(buffers[k].data() + at, piece - at, got)) {
          return Fail(platform::LastErrorResult("cannot read"), record, entries[k]->sourcePath);
        }
        if (got == 0) {
          return Fail(Refused("file changed while packing"), record, entries[k]->sourcePath);
        }
      }
    }
    same = std::memcmp(buffers[0].data(), buffers[1].data(), piece) == 0;
    done += piece;
  }
  return platform::Success();
}

// Points each file whose bytes equal those of a file earlier in `order` at that file's
// content (source.contentOf), so that the content is stored once. Candidates share size
// and CRC-32; their bytes are compared.
Result FindIdenticalFiles(const std::vector<PackEntry>& entries,
                          const std::vector<std::size_t>& order, PackSource& source,
                          FailureRecord& record) {
  std::vector<std::size_t> bySize;
  for (const std::size_t i : order) {
    if (entries[i].size != 0) bySize.push_back(i);
  }
  // Equal keys in content order: the first of each run of equals keeps its content.
  std::stable_sort(bySize.begin(), bySize.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].size != entries[b].size) return entries[a].size < entries[b].size;
    return source.checks[a] < source.checks[b];
  });
  for (std::size_t run = 0; run < bySize.size();) {
    std::size_t end = run + 1;
    while (end < bySize.size() && entries[bySize[end]].size == entries[bySize[run]].size &&
           source.checks[bySize[end]] == source.checks[bySize[run]]) {
      ++end;
    }
    for (std::size_t j = run + 1; j < end; ++j) {
      const std::size_t file = bySize[j];
      for (std::size_t k = run; k < j; ++k) {
        const std::size_t earlier = bySize[k];
        if (source.contentOf[earlier] != earlier) continue;
        bool same = false;
        const Result compared = SameContent(entries[earlier], entries[file], same, record);
        if (!compared) return compared;
        if (same) {
          source.contentOf[file] = earlier;
          break;
        }
      }
    }
    run = end;
  }
  return platform::Success();
}

// Cuts a stream of `length` bytes into five chunks of about equal length: the stub's
// unpack time follows the longest. Each cut falls where a file's content starts
// (`fileStarts`, ascending) within an eighth of a share of its even place: of those
// starts, at the one whose file is least alike the one before (`links`, one per start),
// the nearest among equals. With no start in reach the cut stays at its even place, inside
// a file. No cut falls before `floor` (the table and the names stay in the first chunk).
void CutAtFiles(const std::vector<std::uint64_t>& fileStarts, const std::vector<unsigned>& links,
                std::uint64_t floor, std::uint64_t length, std::uint32_t (&sizes)[kChunkCount]) {
  const std::uint64_t share = length / kChunkCount;
  const std::uint64_t reach = share / 8;
  std::uint64_t previous = 0;
  for (std::uint32_t k = 0; k + 1 < kChunkCount; ++k) {
    const std::uint64_t target = share * (k + 1);
    std::uint64_t cut = target;
    bool found = false;
    unsigned weakest = 0;
    auto start = std::lower_bound(fileStarts.begin(), fileStarts.end(), target - reach);
    for (; start != fileStarts.end() && *start <= target + reach; ++start) {
      const unsigned link = links[static_cast<std::size_t>(start - fileStarts.begin())];
      if (!found || link < weakest ||
          (link == weakest && Distance(*start, target) < Distance(cut, target))) {
        cut = *start;
        weakest = link;
        found = true;
      }
    }
    cut = std::min(std::max({cut, previous, std::min(floor, length)}), length);
    sizes[k] = static_cast<std::uint32_t>(cut - previous);
    previous = cut;
  }
  sizes[kChunkCount - 1] = static_cast<std::uint32_t>(length - previous);
}

// --- compressing ---------------------------------------------------------------------

// --best's encoder: the longest match length the format has, and a search depth that
// pays for itself on programs and text alike.
constexpr unsigned kBestNiceLength = 273;
constexpr unsigned kBestDepth = 0;

// The largest dictionary the encoder takes.
constexpr std::uint32_t kMaxEncoderDictionary = 1u << 30;
static_assert(kMaxBestDictionary <= kMaxEncoderDictionary, "the encoder must take the cap");

struct ChunkTask;

struct ProgressShared {
  const PackOptions* options;
  const ChunkTask* tasks;
  std::size_t taskCount;
  std::uint64_t total;
  std::atomic<std::uint64_t> lastPercent;
};

struct ChunkTask {
  ProgressShared* shared = nullptr;
  const PackSource* source = nullptr;
  std::uint64_t start = 0;
  std::uint32_t size = 0;
  bool writeEndMarker = false;
  PackLevel level = PackLevel::kDefault;
  std::atomic<std::uint64_t> done{0};
  std::unique_ptr<ChunkOutput> output;
  std::uint8_t props[kPropsSize] = {};
  std::vector<FilePiece> pieces;
  Result result = Result::Failure(platform::kErrorInvalidData, "compressing");
  std::string failedPath;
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

package::LzmaEncodeSettings EncoderSettings(ChunkTask& task) {
  package::LzmaEncodeSettings settings;
  settings.level = 5;
  settings.dictionarySize = package::kDictionarySize;
  settings.endMarker = task.writeEndMarker;
  if (task.shared->options->progress != nullptr) {
    settings.progress = ReportProgress;
    settings.progressContext = &task;
  }
  return settings;
}

struct EncoderIo {
  ChunkReader* reader;
  ChunkOutput* output;
};

// The bytes a chunk's literal bits are chosen on: the chunk itself when small, else
// slices spread evenly over it.
constexpr std::uint64_t kSampleSlice = 256u << 10;
constexpr std::uint64_t kSampleSlices = 8;

bool ReadSample(ChunkTask& task, std::vector<std::uint8_t>& sample) {
  const std::uint64_t slices = task.size <= kSampleSlice * kSampleSlices ? 1 : kSampleSlices;
  const std::uint64_t slice = slices == 1 ? task.size : kSampleSlice;
  sample.resize(static_cast<std::size_t>(slice * slices));
  for (std::uint64_t j = 0; j < slices; ++j) {
    const std::uint64_t at = slices == 1 ? 0 : (task.size - slice) * j / (slices - 1);
    ChunkReader reader(*task.source, task.start + at, slice);
    std::size_t filled = 0;
    while (filled < slice) {
      std::size_t size = static_cast<std::size_t>(slice) - filled;
      if (!reader.Read(sample.data() + j * slice + filled, size)) {
        task.result = reader.failure();
        task.failedPath = reader.failedPath();
        return false;
      }
      if (size == 0) {
        task.result = Refused("the stream's layout does not cover its length");
        return false;
      }
      filled += size;
    }
  }
  return true;
}

// After the encoder: the streams' own failure says more than the encoder's "stopped", and a
// finished encoding still has to reach the spool.
void SettleChunk(ChunkTask* task, const ChunkReader& reader) {
  if (!reader.failure()) {
    task->result = reader.failure();
    task->failedPath = reader.failedPath();
  } else if (!task->output->failure() || (task->result && !task->output->Finish())) {
    task->result = task->output->failure();
    task->failedPath = task->output->spoolPath();
  }
  task->pieces = reader.pieces();
}

// --best: the encoder with the settings the levers allow, the properties its own.
void CompressChunkBest(ChunkTask* task) {
  BestSettings settings;
  // Every match within the chunk is in reach, up to the cap that keeps the stub's
  // decoding windows small.
  settings.dictionarySize =
      std::min(std::max<std::uint32_t>(task->size, 1u << 16), kMaxBestDictionary);
  settings.endMarker = task->writeEndMarker;
  if (task->shared->options->progress != nullptr) {
    settings.progress = ReportProgress;
    settings.progressContext = task;
  }
  const unsigned levers = task->source->bestLevers;
  if (levers >= kLeverChunkProps) {
    std::vector<std::uint8_t> sample;
    if (!ReadSample(*task, sample)) return;
    ChooseLiteralBits(sample.data(), sample.size(), settings);
  }
  if (levers >= kLeverEncoderKnobs) {
    settings.niceLength = kBestNiceLength;
    settings.depth = kBestDepth;
  }
  ChunkReader reader(*task->source, task->start, task->size);
  task->result = EncodeBest(reader, *task->output, task->size, settings, task->props);
  SettleChunk(task, reader);
}

void CompressChunk(ChunkTask* task) {
  if (task->level == PackLevel::kBest) {
    CompressChunkBest(task);
    return;
  }
  const package::LzmaEncodeSettings settings = EncoderSettings(*task);
  ChunkReader reader(*task->source, task->start, task->size);
  EncoderIo io{&reader, task->output.get()};
  const package::LzmaEncodeStreams streams = {
      [](void* c, std::uint8_t* buffer, std::size_t& size) {
        return static_cast<EncoderIo*>(c)->reader->Read(buffer, size);
      },
      [](void* c, const std::uint8_t* data, std::size_t size) {
        return static_cast<EncoderIo*>(c)->output->Write(data, size);
      },
      &io};
  std::uint8_t encodedProps[kPropsSize];
  task->result = package::LzmaEncodeStreaming(streams, task->size, settings, encodedProps,
                                              package::HeapAllocator());
  SettleChunk(task, reader);
  // The fixed layout announces 16 MiB whatever window a small chunk used.
  std::memcpy(task->props, package::kPackProps, kPropsSize);
}

// Workers take the chunks, largest first, from one shared counter.
struct TaskPool {
  ChunkTask* tasks;
  const std::size_t* order;
  std::size_t count;
  std::atomic<std::size_t> next;
};

// A thread's entry: nothing escapes it. A chunk whose encoding threw fails alone.
std::uint32_t RunPoolWorker(void* argument) {
  auto* pool = static_cast<TaskPool*>(argument);
  for (;;) {
    const std::size_t i = pool->next.fetch_add(1);
    if (i >= pool->count) break;
    ChunkTask* task = &pool->tasks[pool->order[i]];
    try {
      CompressChunk(task);
    } catch (const std::bad_alloc&) {
      task->result = Result::Failure(platform::kErrorNotEnoughMemory, "not enough memory");
    } catch (...) {
      task->result = Result::Failure(platform::kErrorInvalidData, "compressing failed");
    }
  }
  return 0;
}

// Compresses every task with at most `jobs` encoders at once, this thread among them.
void RunTasks(ChunkTask* tasks, std::size_t count, unsigned jobs) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [tasks](std::size_t a, std::size_t b) { return tasks[a].size > tasks[b].size; });
  TaskPool pool{tasks, order.data(), count, {0}};
  std::size_t workers = jobs == 0 ? platform::ProcessorCount() : jobs;
  workers = std::max<std::size_t>(1, std::min(workers, count));
  std::vector<platform::Thread> threads(workers - 1);
  // A worker whose thread cannot start leaves its share to the others.
  for (platform::Thread& thread : threads) thread.Start(RunPoolWorker, &pool);
  RunPoolWorker(&pool);
  platform::JoinAll(threads.data(), threads.size());
}

void InitTasks(ChunkTask* tasks, const PackSource& source, ProgressShared& shared, Spool& spool,
               bool writeEndMarker) {
  std::uint64_t offset = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkTask& t = tasks[k];
    t.shared = &shared;
    t.source = &source;
    t.start = offset;
    t.size = source.chunkSizes[k];
    t.writeEndMarker = writeEndMarker;
    t.level = source.level;
    t.output.reset(new ChunkOutput(spool));
    offset += t.size;
  }
}

// What the encoders read of each file must be what its table entry was made from:
// the pieces of each file, joined in stream order, against its check.
Result CheckPieces(const PackSource& source, const ChunkTask* tasks, FailureRecord& record) {
  std::vector<std::uint32_t> crc(source.entries.size(), 0);
  std::vector<std::uint64_t> length(source.entries.size(), 0);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    for (const FilePiece& piece : tasks[k].pieces) {
      crc[piece.entry] = package::Crc32Combine(crc[piece.entry], piece.crc, piece.length);
      length[piece.entry] += piece.length;
    }
  }
  for (std::size_t i = 0; i < source.entries.size(); ++i) {
    const PackEntry& e = source.entries[i];
    // A file that shares another's content was found equal to it at the layout.
    if (!source.contentOf.empty() && source.contentOf[i] != i) continue;
    if (e.isFile && (length[i] != e.size || crc[i] != source.checks[i])) {
      return Fail(Refused("file changed while packing"), record, e.sourcePath);
    }
  }
  return platform::Success();
}

// Header, chunk table and the compressed chunks back to back, into `sink`.
Result AssemblePackage(const PackSource& source, ChunkTask* tasks, PackageSink& sink,
                       FailureRecord& record) {
  std::uint64_t packageSize = kPrefixSize;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkTask& t = tasks[k];
    if (!t.result) return Fail(t.result, record, t.failedPath);
    packageSize += t.output->size();
  }
  const Result checked = CheckPieces(source, tasks, record);
  if (!checked) return checked;
  if (packageSize > 0xFFFFFFFFull) {
    return Fail(Refused("the package would exceed 4 GiB"), record, std::string());
  }
  std::uint8_t prefix[kPrefixSize] = {};
  package::WriteHeader(prefix, source.header);
  std::uint64_t offset = kPrefixSize;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    package::ChunkRecord chunk{static_cast<std::uint32_t>(tasks[k].output->size()),
                               static_cast<std::uint32_t>(offset),
                               source.chunkSizes[k],
                               kPropsSize,
                               {}};
    std::memcpy(chunk.props, tasks[k].props, kPropsSize);
    package::WriteChunkRecord(prefix, k, chunk);
    offset += chunk.packedSize;
  }
  Result written = sink.Write(prefix, sizeof(prefix), record);
  for (std::uint32_t k = 0; written && k < kChunkCount; ++k) {
    written = tasks[k].output->CopyTo(sink, record);
  }
  return written;
}

class MemorySink : public PackageSink {
 public:
  explicit MemorySink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) { bytes_.clear(); }
  Result Write(const std::uint8_t* data, std::size_t size, FailureRecord&) override {
    bytes_.insert(bytes_.end(), data, data + size);
    return platform::Success();
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

class FileSink : public PackageSink {
 public:
  explicit FileSink(platform::OutputFile& file) : file_(file) {}
  Result Write(const std::uint8_t* data, std::size_t size, FailureRecord& record) override {
    return file_.Write(data, size, record);
  }

 private:
  platform::OutputFile& file_;
};

// The layouts to compress: the sources, then the alternatives of those that have one, in
// the sources' order.
std::vector<const PackSource*> Candidates(const PackSource* sources, std::size_t count) {
  std::vector<const PackSource*> candidates;
  for (std::size_t i = 0; i < count; ++i) candidates.push_back(&sources[i]);
  for (std::size_t i = 0; i < count; ++i) {
    if (sources[i].alternative) candidates.push_back(sources[i].alternative.get());
  }
  return candidates;
}

// The compressed size of a layout's chunks, or 0 when one of them failed.
std::uint64_t PackedSize(const ChunkTask* tasks) {
  std::uint64_t size = kPrefixSize;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (!tasks[k].result) return 0;
    size += tasks[k].output->size();
  }
  return size;
}

Result Compress(const PackSource* sources, std::size_t count, PackageSink* const* sinks,
                const std::string& spoolBeside, FailureRecord& record, const PackOptions& options,
                bool writeEndMarker) {
  Spool spool;
  const Result spooled = spool.Create(spoolBeside, record);
  if (!spooled) return spooled;
  const std::vector<const PackSource*> candidates = Candidates(sources, count);
  const std::size_t taskCount = candidates.size() * kChunkCount;
  std::unique_ptr<ChunkTask[]> tasks(new ChunkTask[taskCount]);
  std::uint64_t total = 0;
  for (const PackSource* c : candidates) total += c->header.unpackedTotal;
  ProgressShared shared{&options, tasks.get(), taskCount, total, {0}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    InitTasks(&tasks[i * kChunkCount], *candidates[i], shared, spool, writeEndMarker);
  }
  RunTasks(tasks.get(), taskCount, options.jobs);
  std::size_t nextAlternative = count;
  for (std::size_t i = 0; i < count; ++i) {
    // The alternative is written when it came out smaller. A failure of either fails the
    // package (assembling the failed one reports it), as a file that changed must.
    std::size_t chosen = i;
    if (sources[i].alternative) {
      const std::size_t other = nextAlternative++;
      const std::uint64_t mine = PackedSize(&tasks[i * kChunkCount]);
      const std::uint64_t theirs = PackedSize(&tasks[other * kChunkCount]);
      if (mine != 0 && (theirs == 0 || theirs < mine)) chosen = other;
    }
    const Result assembled =
        AssemblePackage(*candidates[chosen], &tasks[chosen * kChunkCount], *sinks[i], record);
    if (!assembled) return assembled;
  }
  return platform::Success();
}

}  // namespace

std::string FailureText(const Result& failure, const FailureRecord& record) {
  std::string text = failure.what() != nullptr ? failure.what() : "failed";
  if (failure.code() == kErrorRefused || failure.code() == platform::kErrorBadFileType) {
    if (!record.path.empty()) text += ": " + record.path;
    return text;
  }
  if (!record.path.empty()) text += " " + record.path;
  std::string system = platform::ErrorText(failure.code());
  if (system.empty()) system = "error " + std::to_string(failure.code());
  return text + ": " + system;
}

Result CollectEntries(const std::string& sourceFolder, std::vector<PackEntry>& entries,
                      FailureRecord& record) {
  entries.clear();
  if (!platform::IsFolder(sourceFolder.c_str())) {
    return Fail(Refused("not a folder"), record, sourceFolder);
  }
  return CollectFolder(sourceFolder, std::string(), platform::FileIdentity{}, entries, record);
}

namespace {

// The sizes of a folder's stream parts before identical files are merged.
struct StreamSizes {
  std::uint64_t table;
  std::uint64_t fileBytes;
  std::uint64_t nameBytes;
  std::uint64_t files;
};

// Everything of `source` that follows from where the contents go (`order`, with
// `source.contentOf` saying which file keeps a shared content): the header, the table
// and the names, the stream's segments and the chunks' lengths.
void Arrange(const std::vector<PackEntry>& entries, const std::vector<std::size_t>& order,
             const std::vector<Sketch>& sketches, bool best, unsigned levers,
             const StreamSizes& sizes, PackSource& source) {
  const bool alike = levers >= kLeverGroupAlike;
  const std::uint64_t table = sizes.table;
  const std::uint64_t nameBytes = sizes.nameBytes;
  std::uint64_t fileBytes = sizes.fileBytes;
  for (const std::size_t i : order) {
    if (source.contentOf[i] != i) fileBytes -= entries[i].size;
  }
  // --best puts the names right after the table, so that the engine finds them in the
  // first chunk, followed by zeros so that the reader's window of every name (up to
  // kMaxEntryNameLength + 1 bytes from its start) stays clear of the contents.
  const std::uint64_t gap =
      best && !entries.empty() ? package::kMaxEntryNameLength - entries.back().name.size() : 0;
  std::uint64_t length = table + fileBytes + nameBytes + gap;
  length += (kChunkCount - length % kChunkCount) % kChunkCount;
  source.header = package::PackageHeader{
      static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(sizes.files),
      static_cast<std::uint32_t>(table), static_cast<std::uint32_t>(length)};
  // The fixed layout: table, contents, names, padding; --best: table, names, zeros,
  // contents, padding.
  const std::uint64_t namesStart = best ? table : table + fileBytes;
  const std::uint64_t contentStart = best ? table + nameBytes + gap : table;
  // Memory: the table, then the names and the zeros that follow them.
  source.memory.assign(static_cast<std::size_t>(length - fileBytes), 0);
  source.segments.clear();
  source.segments.push_back(StreamSegment{0, contentStart, false, 0});
  std::vector<std::uint32_t> dataOffsets(entries.size(), 0);
  std::vector<std::uint64_t> fileStarts;
  std::vector<unsigned> links;  // how alike each start's file is the one before it
  std::size_t lastFile = 0;
  std::uint64_t dataOffset = contentStart;
  for (const std::size_t i : order) {
    if (source.contentOf[i] != i) continue;
    dataOffsets[i] = static_cast<std::uint32_t>(dataOffset);
    if (entries[i].size != 0) {
      source.segments.push_back(StreamSegment{dataOffset, entries[i].size, true, i});
      fileStarts.push_back(dataOffset);
      links.push_back(alike && fileStarts.size() > 1 ? Resemblance(sketches[lastFile], sketches[i])
                                                     : 0);
      lastFile = i;
    }
    dataOffset += entries[i].size;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    dataOffsets[i] = dataOffsets[source.contentOf[i]];
  }
  if (best) {
    source.segments.push_back(StreamSegment{contentStart + fileBytes,
                                            length - contentStart - fileBytes, false,
                                            static_cast<std::size_t>(contentStart)});
  } else {
    source.segments.push_back(
        StreamSegment{namesStart, length - namesStart, false, static_cast<std::size_t>(table)});
  }
  auto nameOffset = static_cast<std::uint32_t>(namesStart);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackEntry& e = entries[i];
    package::EntryRecord entry{e.isFile ? 1u : 0u, nameOffset, dataOffsets[i],
                               static_cast<std::uint32_t>(e.size)};
    if (e.isFile) {
      entry.checkKind = package::kCheckCrc32;
      entry.check = source.checks[i];
    }
    package::WriteEntry(source.memory.data() + i * kEntrySize, entry);
    std::memcpy(source.memory.data() + table + (nameOffset - namesStart), e.name.c_str(),
                e.name.size() + 1);
    nameOffset += static_cast<std::uint32_t>(e.name.size() + 1);
  }
  if (levers >= kLeverFileCuts) {
    CutAtFiles(fileStarts, links, contentStart, length, source.chunkSizes);
  } else {
    // Five equal chunks: the stream's length is a multiple of five.
    for (std::uint32_t& size : source.chunkSizes) size = source.header.unpackedTotal / kChunkCount;
  }
}

}  // namespace

Result LayOut(std::vector<PackEntry> entries, PackSource& source, FailureRecord& record,
              PackLevel level, unsigned bestLevers) {
  const bool best = level == PackLevel::kBest;
  const unsigned levers = best ? bestLevers : 0;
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
  if (fileBytes > kMaxStream || nameBytes > kMaxStream ||
      table + fileBytes + nameBytes + kChunkCount > kMaxStream) {
    return Fail(Refused("the folder's contents exceed the 4 GiB that a package can hold"), record,
                std::string());
  }
  // The engine keeps the table and the names (with the window its checks read behind the
  // last one) in memory while the files go by, and refuses more than its cap.
  if (table + nameBytes + package::kMaxEntryNameLength + 1 > package::kMaxStructureBytes) {
    return Fail(Refused("the folder's entry table and names exceed the 32 MiB that the unpacking "
                        "engine holds"),
                record, std::string());
  }
  // Every file is read once for its check before anything is compressed: the table,
  // at the start of the stream, holds them.
  source.level = level;
  source.bestLevers = bestLevers;
  source.checks.assign(entries.size(), 0);
  std::vector<std::uint8_t> buffer(1u << 20);
  const bool alike = levers >= kLeverGroupAlike;
  std::vector<std::size_t> order = FilesInEntryOrder(entries);
  std::vector<Sketch> sketches(alike ? entries.size() : 0);
  for (const std::size_t i : order) {
    SketchBuilder sketch;
    const Result checked =
        CheckFile(entries[i], buffer, source.checks[i], alike ? &sketch : nullptr, record);
    if (!checked) return checked;
    if (alike) sketches[i] = sketch.Finish();
  }
  const std::vector<std::size_t> entryOrder = order;
  if (alike) order = ResemblanceOrder(order, sketches);
  source.contentOf.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) source.contentOf[i] = i;
  if (levers >= kLeverDedupe) {
    const Result found = FindIdenticalFiles(entries, order, source, record);
    if (!found) return found;
  }
  const StreamSizes sizes{table, fileBytes, nameBytes, files};
  Arrange(entries, order, sketches, best, levers, sizes, source);
  if (levers >= kLeverTwoOrders) {
    const std::vector<std::size_t> grouped = GroupedByKind(entries, entryOrder);
    if (grouped != order) {
      source.alternative.reset(new PackSource);
      PackSource& other = *source.alternative;
      other.level = level;
      other.bestLevers = bestLevers;
      other.checks = source.checks;
      other.contentOf = KeptFirstIn(source.contentOf, grouped);
      Arrange(entries, grouped, sketches, best, levers, sizes, other);
      other.entries = entries;
    }
  }
  source.entries = std::move(entries);
  return platform::Success();
}

Result PrepareFolder(const std::string& sourceFolder, PackLevel level, PackSource& source,
                     FailureRecord& record, PackListed listed, void* listedContext,
                     unsigned bestLevers) {
  std::vector<PackEntry> entries;
  const Result collected = CollectEntries(sourceFolder, entries, record);
  if (!collected) return collected;
  if (listed != nullptr) listed(listedContext);
  return LayOut(std::move(entries), source, record, level, bestLevers);
}

Result CompressPackages(const PackSource* sources, std::size_t count, PackageSink* const* sinks,
                        const std::string& spoolBeside, FailureRecord& record,
                        const PackOptions& options) {
  return Compress(sources, count, sinks, spoolBeside, record, options, false);
}

Result CompressPackage(const package::PackageHeader& header,
                       const std::vector<std::uint8_t>& stream,
                       const std::uint32_t (&chunkSizes)[kChunkCount],
                       std::vector<std::uint8_t>& package, const PackOptions& options,
                       bool writeEndMarker) {
  std::uint64_t sum = 0;
  for (const std::uint32_t s : chunkSizes) sum += s;
  if (sum != stream.size()) return Refused("chunk sizes do not add up to the stream's length");
  PackSource source;
  source.level = options.level;
  source.bestLevers = options.bestLevers;
  source.header = header;
  std::memcpy(source.chunkSizes, chunkSizes, sizeof(chunkSizes));
  source.memory = stream;
  source.segments.push_back(StreamSegment{0, sum, false, 0});
  MemorySink sink(package);
  PackageSink* sinks[1] = {&sink};
  FailureRecord record;
  return Compress(&source, 1, sinks, std::string(), record, options, writeEndMarker);
}

namespace {

// The folder listed and laid out for `options.level`, then the caller's check.
Result PrepareChecked(const std::string& sourceFolder, PackSource& source, FailureRecord& record,
                      const PackOptions& options) {
  const Result prepared = PrepareFolder(sourceFolder, options.level, source, record, options.listed,
                                        options.listedContext, options.bestLevers);
  if (!prepared || options.check == nullptr) return prepared;
  return options.check(options.checkContext, source, record);
}

}  // namespace

Result PackFolder(const std::string& sourceFolder, std::vector<std::uint8_t>& package,
                  FailureRecord& record, const PackOptions& options) {
  PackSource source;
  const Result prepared = PrepareChecked(sourceFolder, source, record, options);
  if (!prepared) return prepared;
  MemorySink sink(package);
  PackageSink* sinks[1] = {&sink};
  return CompressPackages(&source, 1, sinks, std::string(), record, options);
}

Result PackFolderToFile(const std::string& sourceFolder, const std::string& outputPath,
                        FailureRecord& record, const PackOptions& options) {
  // Refused before the folder is read, and checked again when the file is put in place.
  const Result usable = platform::CheckOutputPath(outputPath);
  if (!usable) return Fail(usable, record, outputPath);
  PackSource source;
  const Result prepared = PrepareChecked(sourceFolder, source, record, options);
  if (!prepared) return prepared;
  platform::OutputFile output;
  const Result created = output.Create(outputPath, record);
  if (!created) return created;
  FileSink sink(output);
  PackageSink* sinks[1] = {&sink};
  const Result packed = CompressPackages(&source, 1, sinks, outputPath, record, options);
  if (!packed) return packed;
  return output.Commit(record);
}

}  // namespace packer
