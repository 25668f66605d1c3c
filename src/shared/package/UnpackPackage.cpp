#include "package/UnpackPackage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "package/ContentCheck.h"
#include "package/Lzma.h"
#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "platform/guard.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace package {

namespace {

using platform::ErrorCode;
using platform::Result;

constexpr std::uintptr_t QuitKey = 1;
constexpr std::uintptr_t DecodeKey = 2;
constexpr unsigned kMaxWorkers = 10;

// The channel between the calling thread and its workers. Members are destroyed in
// reverse order: the event, then the port.
struct WorkQueue {
  platform::WorkPort port;
  platform::AutoResetEvent doneEvent;
  volatile std::int32_t chunksLeft = static_cast<std::int32_t>(kChunkCount);

  bool Create(unsigned workerCount) { return doneEvent.Create() && port.Create(workerCount); }

  // Counts one job of the phase off; whoever takes the counter to zero ends the phase.
  void CountOff(volatile std::int32_t* counter) {
    if (platform::AtomicDecrement(counter) <= 0) doneEvent.Set();
  }
};

class EngineStream;

// One file entry as the workers write it. A file that lies inside one chunk (its owner)
// is created, written and closed by that chunk's worker; one that spans chunks, and an
// empty one, is created on the calling thread before the chunks are decoded, and the
// worker that finishes the last of its parts closes it.
struct FileSlot {
  std::uint32_t entry = 0;
  std::uint32_t nameOffset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t owner = kChunkCount;  // kChunkCount: shared by the chunks it spans
  volatile std::int32_t partsLeft = 0;
  platform::File file;
  bool created = false;  // by this call; set by the thread that created it
  ErrorCode createError = platform::kErrorSuccess;
  ErrorCode writeError[kChunkCount] = {};  // each chunk's worker writes its own
};

// One chunk for a worker: decoded through its own window, each piece fed to the files'
// checks and written to the files it covers; or, when the structure pass kept it, written
// from memory. A job that starts before the structure's verdict holds what it decoded in
// its window and waits for the verdict before the window would be overwritten.
struct ChunkJob {
  EngineStream* engine = nullptr;
  const PackageReader* reader = nullptr;
  std::uint32_t chunk = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t position = 0;  // of the first byte not yet taken
  std::uint64_t window = 1;
  platform::AutoResetEvent verdict;     // set once the structure's verdict is known
  volatile std::int32_t unclaimed = 1;  // whoever takes it to zero posts the job
  bool postFailed = false;
  bool ahead = false;     // posted before the verdict
  bool handedOn = false;  // the next job to run ahead was posted
  bool released = false;  // the verdict was waited for
  const std::uint8_t* held = nullptr;
  std::size_t heldSize = 0;
  std::unique_ptr<std::uint8_t[]> kept;
  std::uint32_t next = 0;  // the next file (by start) not yet looked at
  std::uint32_t activeCount = 0;
  std::unique_ptr<std::uint32_t[]> active;  // files begun and not yet finished
  std::unique_ptr<char[]> path;
  platform::FolderWalk walk;  // the worker's folders, kept from one file to the next
  PackageFault fault = PackageFault::kNotChecked;  // read after the phase has ended
};

// A folder this call created: the first `length` characters of the target folder (entry
// kNoEntry) or of the target folder followed by an entry's name.
struct CreatedFolder {
  std::uint32_t entry;
  std::uint32_t length;
};
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

void RunChunkJob(WorkQueue& queue, ChunkJob& job);

// Each job runs guarded: whatever escapes it (where the build has exceptions) fails that
// job, and the job is still counted off so that the phase ends.
std::uint32_t UnpackWorker(void* argument) {
  auto* queue = static_cast<WorkQueue*>(argument);
  for (;;) {
    std::uintptr_t key = 0;
    void* item = nullptr;
    queue->port.Take(key, item);
    if (key == QuitKey) return 0;
    if (key == DecodeKey && item != nullptr) RunChunkJob(*queue, *static_cast<ChunkJob*>(item));
  }
}

// The started workers. Whatever way the call ends, each gets one quit packet and is
// joined before the buffers and jobs it may touch are released.
class WorkerPool {
 public:
  explicit WorkerPool(WorkQueue& queue) : queue_(queue) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool Start(unsigned count) {
    for (; started_ < count; ++started_) {
      if (!threads_[started_].Start(UnpackWorker, &queue_)) return false;
    }
    return true;
  }
  void Stop() {
    for (unsigned i = 0; i < started_; ++i) queue_.port.Post(QuitKey, nullptr);
    platform::JoinAll(threads_, started_);
    started_ = 0;
  }

 private:
  WorkQueue& queue_;
  platform::Thread threads_[kMaxWorkers];
  unsigned started_ = 0;
};

ErrorCode LastErrorOr(ErrorCode fallback) {
  const ErrorCode e = platform::GetLastErrorCode();
  return e != platform::kErrorSuccess ? e : fallback;
}

// Where the folders named by the caller end: the target folder's last component is the
// package's own (a slot folder) and is, like everything inside it, entered without
// following a link that someone else left there.
std::size_t TrustedLength(const char* targetFolder) {
  std::size_t lastComponent = 0;
  for (const char* p = targetFolder;; ++p) {
    const char* separator = platform::FindSeparator(p);
    if (separator != p) lastComponent = static_cast<std::size_t>(p - targetFolder);
    if (*separator == '\0') return lastComponent;
    p = separator;
  }
}

std::uint32_t SeparatorsIn(const char* text) {
  std::uint32_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += platform::IsSeparator(*p) ? 1 : 0;
  return n;
}

// The engine's side of the reader. The entry table and names are captured first (the
// reader decodes what they need); once they have passed, the folders are created, and the
// five chunks are decoded at once by the workers, each through its own window, with each
// piece written straight to its files at their offsets and fed to the files' checks. A
// failure of the system (no memory, no thread) is kept apart from the package's faults.
// Members are released in reverse order: the workers are joined before anything they
// touch.
class EngineStream : public StreamHolder {
 public:
  EngineStream(const char* targetFolder, StructureCapture& capture)
      : target_(targetFolder), targetLength_(std::strlen(targetFolder)), capture_(capture) {}
  // Jobs that wait for the verdict are let go before the workers are joined.
  ~EngineStream() { StopAhead(); }
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  PackageFault Reserve(const PackageReader& reader) override {
    header_ = reader.layout().header;
    const unsigned workerCount = WorkerCountFor(platform::ProcessorCount());
    if (!queue_.Create(workerCount) || !workers_.Start(workerCount)) {
      return Fail(LastErrorOr(platform::kErrorNotEnoughMemory));
    }
    for (ChunkJob& job : jobs_) {
      if (!job.verdict.Create()) return Fail(LastErrorOr(platform::kErrorNotEnoughMemory));
    }
    return PackageFault::kNone;
  }

  // The chunks that the structure pass is done with are decoded from now on; they write
  // nothing before DecodeChunks lets them.
  void RunAhead(const PackageReader& reader, const bool (&structureChunks)[kChunkCount]) override;
  void StopAhead() override;

  // The entries are created, then the five chunks decoded and written at once.
  void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) override;

  PackageFault CheckContent(const PackageReader& reader) override {
    (void)reader;
    if (content_.CheckedFiles() == 0) return PackageFault::kNone;
    return content_.Verify();
  }

  platform::ByteView Table() const override { return capture_.Table(); }
  platform::ByteView NameWindow(const EntryRecord& entry) const override {
    return capture_.NameWindow(entry);
  }

  // The error of the first entry, in entry order, that could not be created or written.
  Result FirstFailure() const;
  // Removes what this call created, files first, then the folders, the deepest first.
  void RemoveCreated();
  ErrorCode systemError() const { return systemError_; }

  // A piece of chunk `job.chunk` at `job.position`, on the job's worker.
  void TakePiece(ChunkJob& job, const std::uint8_t* data, std::size_t size);
  // The same before the verdict may be known; false when the structure was refused.
  bool HoldOrTake(ChunkJob& job, const std::uint8_t* data, std::size_t size);
  // Posts the next chunk that waits to run ahead, when there is one.
  void PostNextAhead();
  // The end of the job: its files' parts that it finished, or gave up on.
  void EndJob(ChunkJob& job);

 private:
  PackageFault Fail(ErrorCode error) {
    if (systemError_ == platform::kErrorSuccess) systemError_ = error;
    return PackageFault::kNoMemory;
  }
  bool Prepare(const PackageReader& reader);
  void SetUpJob(const PackageReader& reader, std::uint32_t k);
  bool PostJob(std::uint32_t k);
  void Release(bool go);
  void CreateEntries();
  void NoteMissingFolders(std::uint32_t entry, const char* path, std::size_t from);
  bool PathOf(std::uint32_t nameOffset, char* path) const;
  void FinishPart(FileSlot& file, std::uint32_t chunk);
  void WriteTo(FileSlot& file, std::uint32_t chunk, std::uint64_t offset, const std::uint8_t* data,
               std::size_t size);

  const char* target_;
  std::size_t targetLength_;
  std::size_t trusted_ = 0;
  StructureCapture& capture_;
  PackageHeader header_{};
  std::uint64_t chunkStart_[kChunkCount] = {};
  std::uint64_t chunkEnd_[kChunkCount] = {};
  ErrorCode systemError_ = platform::kErrorSuccess;
  WorkQueue queue_;
  ContentCheck content_;
  std::unique_ptr<FileSlot[]> files_;  // by start
  std::uint32_t fileCount_ = 0;
  std::unique_ptr<CreatedFolder[]> folders_;
  std::uint32_t folderCount_ = 0;
  std::uint32_t folderRoom_ = 0;
  std::uint32_t firstFailedEntry_ = kNoEntry;  // a folder's, found while creating
  ErrorCode firstError_ = platform::kErrorSuccess;
  std::unique_ptr<char[]> path_;
  std::size_t pathRoom_ = 0;
  std::size_t probedLength_ = 0;  // of the last path whose folders were probed
  platform::FolderWalk walk_;     // the calling thread's
  platform::HeldFolders held_;    // the folders it created, for the workers' files
  ChunkJob jobs_[kChunkCount];
  std::uint32_t aheadOrder_[kChunkCount] = {};
  std::uint32_t aheadCount_ = 0;
  bool ahead_ = false;    // RunAhead posted jobs
  bool go_ = false;       // read by the jobs once their verdict event is set
  bool settled_ = false;  // every posted job has ended
  WorkerPool workers_{queue_};
};

bool TakeDecoded(void* context, const std::uint8_t* data, std::size_t size) {
  auto* job = static_cast<ChunkJob*>(context);
  if (job->released) {
    job->engine->TakePiece(*job, data, size);
    return true;
  }
  return job->engine->HoldOrTake(*job, data, size);
}

// A kept chunk was decoded soundly by the structure pass: its verdict stands.
PackageFault WriteKept(ChunkJob& job) {
  job.engine->TakePiece(job, job.kept.get(), static_cast<std::size_t>(job.end - job.begin));
  job.kept.reset();
  return PackageFault::kNone;
}

void RunChunkJob(WorkQueue& queue, ChunkJob& job) {
  job.fault = platform::GuardedCall(
      [&job] {
        if (job.kept) return WriteKept(job);
        return job.reader->DecodeChunkInPieces(job.chunk, TakeDecoded, &job, HeapAllocator());
      },
      PackageFault::kNoMemory);
  if (job.ahead && !job.handedOn) {
    job.handedOn = true;
    platform::GuardedCall(
        [&job] {
          job.engine->PostNextAhead();
          return true;
        },
        false);
  }
  platform::GuardedCall(
      [&job] {
        job.engine->EndJob(job);
        return true;
      },
      false);
  queue.CountOff(&queue.chunksLeft);
}

// The name's zero byte lies inside its window and its length within the longest name:
// the table's checks passed.
bool EngineStream::PathOf(std::uint32_t nameOffset, char* path) const {
  EntryRecord entry{};
  entry.nameOffset = nameOffset;
  const platform::ByteView name = capture_.NameWindow(entry);
  if (name.empty()) return false;
  std::memcpy(path, target_, targetLength_);
  std::strcpy(path + targetLength_, reinterpret_cast<const char*>(name.data()));
  return true;
}

bool EngineStream::Prepare(const PackageReader& reader) {
  const PackageLayout& layout = reader.layout();
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    chunkStart_[k] = layout.chunkStart[k];
    chunkEnd_[k] = chunkStart_[k] + layout.chunks[k].unpackedSize;
  }
  const platform::ByteView table = Table();
  const std::size_t pathRoom = targetLength_ + reader.LongestName() + 1;
  fileCount_ = header_.fileCount;
  std::uint32_t folderRoom = SeparatorsIn(target_);
  if (fileCount_ != 0) files_.reset(new (std::nothrow) FileSlot[fileCount_]);
  // Three paths: one for the entries as they are created, one to probe their folders,
  // and the last one probed.
  pathRoom_ = pathRoom;
  probedLength_ = 0;
  path_.reset(new (std::nothrow) char[3 * pathRoom]);
  if ((fileCount_ != 0 && !files_) || !path_) return false;
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < header_.entryCount; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) return false;
    if (e.isFile == 0) {
      const platform::ByteView name = capture_.NameWindow(e);
      folderRoom += SeparatorsIn(reinterpret_cast<const char*>(name.data()));
      continue;
    }
    if (n == fileCount_) return false;  // the table's checks counted them
    FileSlot& f = files_[n++];
    f.entry = i;
    f.nameOffset = e.nameOffset;
    f.start = e.dataOffset;
    f.end = std::uint64_t{e.dataOffset} + e.size;
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      if (f.start >= chunkStart_[k] && f.end <= chunkEnd_[k] && f.start < f.end) f.owner = k;
      if (f.start < chunkEnd_[k] && f.end > chunkStart_[k]) ++f.partsLeft;
    }
  }
  std::sort(files_.get(), files_.get() + fileCount_,
            [](const FileSlot& a, const FileSlot& b) { return a.start < b.start; });
  folders_.reset(new (std::nothrow) CreatedFolder[folderRoom + 1u]);
  folderRoom_ = folderRoom;
  if (!folders_) return false;
  for (ChunkJob& job : jobs_) {
    job.path.reset(new (std::nothrow) char[pathRoom]);
    if (fileCount_ != 0) job.active.reset(new (std::nothrow) std::uint32_t[fileCount_]);
    if (!job.path || (fileCount_ != 0 && !job.active)) return false;
  }
  return reader.PrepareContent(content_, table) == PackageFault::kNone;
}

// Before the folders of `path` after its first `from` characters are created: those that
// do not exist yet are this call's, to be removed if the call fails. A folder that the
// last probed path led through was noted then (entries come in order, so a folder's
// entries mostly follow each other).
void EngineStream::NoteMissingFolders(std::uint32_t entry, const char* path, std::size_t from) {
  char* probe = path_.get();
  char* probed = path_.get() + 2 * pathRoom_;
  std::size_t i = from;
  for (; path[i] != '\0'; ++i) {
    if (!platform::IsSeparator(path[i]) || i == 0 || platform::IsSeparator(path[i - 1])) continue;
    if (i == 2 && path[1] == ':') continue;  // a drive's root
    if (i < probedLength_ && platform::IsSeparator(probed[i]) &&
        std::memcmp(probed, path, i) == 0) {
      continue;
    }
    if (probe != path) std::memcpy(probe, path, i);
    const char saved = probe[i];
    probe[i] = '\0';
    platform::PathKind kind = platform::PathKind::kFile;
    const bool examined = platform::ExaminePath(probe, kind);
    probe[i] = saved;
    if (examined && kind == platform::PathKind::kMissing && folderCount_ < folderRoom_) {
      folders_[folderCount_++] = CreatedFolder{entry, static_cast<std::uint32_t>(i + 1)};
    }
  }
  if (i < pathRoom_) {
    std::memcpy(probed, path, i);
    probedLength_ = i;
  }
}

// Folders, and the files that the calling thread opens (shared and empty ones), in entry
// order.
void EngineStream::CreateEntries() {
  // The target folder's own failure shows through its entries.
  {
    std::unique_ptr<char[]> copy(new (std::nothrow) char[targetLength_ + 1]);
    if (copy) {
      std::memcpy(copy.get(), target_, targetLength_ + 1);
      NoteMissingFolders(kNoEntry, copy.get(), 0);
    }
  }
  CreateDirectoryPath(target_);
  trusted_ = TrustedLength(target_);
  std::unique_ptr<std::uint32_t[]> slotOf(new (std::nothrow)
                                              std::uint32_t[header_.entryCount + 1u]);
  if (!slotOf) {
    Fail(platform::kErrorNotEnoughMemory);
    return;
  }
  for (std::uint32_t i = 0; i < header_.entryCount; ++i) slotOf[i] = kNoEntry;
  for (std::uint32_t j = 0; j < fileCount_; ++j) slotOf[files_[j].entry] = j;
  const platform::ByteView table = Table();
  for (std::uint32_t i = 0; i < header_.entryCount; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) continue;      // read once already
    char* entryPath = path_.get() + pathRoom_;  // the jobs write nothing yet
    if (!PathOf(e.nameOffset, entryPath)) continue;
    if (e.isFile == 0) {
      NoteMissingFolders(i, entryPath, targetLength_);
      if (!platform::CreateFoldersBeneath(entryPath, trusted_, walk_)) {
        if (firstFailedEntry_ == kNoEntry) {
          firstFailedEntry_ = i;
          firstError_ = LastErrorOr(platform::kErrorAccessDenied);
        }
      } else {
        // Not held (the system's limit): its files walk to it.
        static_cast<void>(held_.Hold(entryPath, trusted_, walk_));
      }
      continue;
    }
    FileSlot& f = files_[slotOf[i]];
    if (f.owner != kChunkCount) continue;  // its chunk's worker creates it
    if (!platform::CreateNewFileBeneath(f.file, entryPath, trusted_, walk_)) {
      f.createError = LastErrorOr(platform::kErrorAccessDenied);
      continue;
    }
    f.created = true;
    if (f.start == f.end) f.file.Close();
  }
  walk_.Forget();
  held_.Seal();
}

void EngineStream::SetUpJob(const PackageReader& reader, std::uint32_t k) {
  const PackageLayout& layout = reader.layout();
  ChunkJob& job = jobs_[k];
  job.engine = this;
  job.reader = &reader;
  job.chunk = k;
  job.begin = layout.chunkStart[k];
  job.end = job.begin + layout.chunks[k].unpackedSize;
  job.position = job.begin;
  job.window = reader.WindowSize(k);
}

// A job that could not be posted is counted off here, so that the wait still ends.
bool EngineStream::PostJob(std::uint32_t k) {
  if (queue_.port.Post(DecodeKey, &jobs_[k])) return true;
  jobs_[k].postFailed = true;
  queue_.CountOff(&queue_.chunksLeft);
  return false;
}

bool Claim(ChunkJob& job) { return platform::AtomicDecrement(&job.unclaimed) == 0; }

void EngineStream::PostNextAhead() {
  for (std::uint32_t i = 0; i < aheadCount_; ++i) {
    const std::uint32_t k = aheadOrder_[i];
    if (Claim(jobs_[k])) {
      PostJob(k);
      return;
    }
  }
}

// One chunk runs ahead beside the structure pass on each other processor; a chunk whose
// window is full, or that has ended, hands on to the next, so that the pass is not slowed
// by chunks that will wait anyway.
void EngineStream::RunAhead(const PackageReader& reader,
                            const bool (&structureChunks)[kChunkCount]) {
  if (ahead_ || systemError_ != platform::kErrorSuccess) return;
  ahead_ = true;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (structureChunks[k]) continue;
    SetUpJob(reader, k);
    jobs_[k].ahead = true;
    aheadOrder_[aheadCount_++] = k;
  }
  const unsigned processors = platform::ProcessorCount();
  for (unsigned i = 0; i + 1 < processors || i == 0; ++i) PostNextAhead();
}

// The jobs that wait for the verdict, or will, learn it.
void EngineStream::Release(bool go) {
  go_ = go;
  for (ChunkJob& job : jobs_) job.verdict.Set();
}

void EngineStream::StopAhead() {
  if (!ahead_ || settled_) return;
  settled_ = true;
  Release(false);
  for (ChunkJob& job : jobs_) {
    if (Claim(job)) queue_.CountOff(&queue_.chunksLeft);
  }
  queue_.doneEvent.Wait();
}

void EngineStream::DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) {
  const bool prepared = Prepare(reader);
  if (!prepared) {
    Fail(platform::kErrorNotEnoughMemory);
    StopAhead();
    return;
  }
  CreateEntries();
  if (systemError_ != platform::kErrorSuccess) {
    StopAhead();
    return;
  }
  settled_ = true;
  for (ChunkJob& job : jobs_) job.walk.Share(&held_);
  Release(true);
  // The kept chunk first: its memory goes as soon as it is written.
  const std::uint32_t kept = capture_.KeptChunk();
  if (kept < kChunkCount && Claim(jobs_[kept])) {
    SetUpJob(reader, kept);
    jobs_[kept].kept = capture_.TakeKept();
    jobs_[kept].released = true;
    PostJob(kept);
  }
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (!Claim(jobs_[k])) continue;
    SetUpJob(reader, k);
    jobs_[k].ahead = false;
    jobs_[k].released = true;
    PostJob(k);
  }
  queue_.doneEvent.Wait();
  // Folders held open could not go away if what this call created is removed.
  for (ChunkJob& job : jobs_) job.walk.Forget();
  held_.Forget();
  for (const ChunkJob& job : jobs_) {
    if (job.postFailed) Fail(platform::kErrorNotEnoughMemory);
  }
  // Files whose parts were not all written (a chunk that failed) are closed now.
  for (std::uint32_t j = 0; j < fileCount_; ++j) files_[j].file.Close();
  for (std::uint32_t k = 0; k < kChunkCount; ++k) faults[k] = jobs_[k].fault;
  if (systemError_ != platform::kErrorSuccess) {
    for (PackageFault& f : faults) {
      if (f == PackageFault::kNotChecked) f = PackageFault::kNoMemory;
    }
  }
}

void EngineStream::WriteTo(FileSlot& file, std::uint32_t chunk, std::uint64_t offset,
                           const std::uint8_t* data, std::size_t size) {
  while (size != 0 && file.writeError[chunk] == platform::kErrorSuccess) {
    const std::uint32_t ask = size > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(size);
    std::uint32_t done = 0;
    if (!file.file.WriteAt(offset, data, ask, done)) {
      file.writeError[chunk] = LastErrorOr(platform::kErrorWriteFault);
    } else if (done == 0) {
      file.writeError[chunk] = platform::kErrorWriteFault;
    }
    offset += done;
    data += done;
    size -= done;
  }
}

void EngineStream::FinishPart(FileSlot& file, std::uint32_t chunk) {
  if (file.owner == chunk) {
    file.file.Close();
  } else if (platform::AtomicDecrement(&file.partsLeft) == 0) {
    file.file.Close();  // the other parts were written before their counts went down
  }
}

void EngineStream::TakePiece(ChunkJob& job, const std::uint8_t* data, std::size_t size) {
  const std::uint64_t at = job.position;
  const std::uint64_t end = at + size;
  job.position = end;
  content_.Feed(job.chunk, at, data, size);
  while (job.next < fileCount_ && files_[job.next].start < end) {
    const std::uint32_t j = job.next++;
    const FileSlot& f = files_[j];
    if (f.end > job.begin && f.start < f.end) job.active[job.activeCount++] = j;
  }
  for (std::uint32_t a = 0; a < job.activeCount;) {
    FileSlot& f = files_[job.active[a]];
    const std::uint64_t from = std::max(at, f.start);
    const std::uint64_t to = std::min(end, f.end);
    if (from < to) {
      if (f.owner == job.chunk && !f.created && f.createError == platform::kErrorSuccess) {
        if (PathOf(f.nameOffset, job.path.get()) &&
            platform::CreateNewFileBeneath(f.file, job.path.get(), trusted_, job.walk)) {
          f.created = true;
        } else {
          f.createError = LastErrorOr(platform::kErrorAccessDenied);
        }
      }
      if (f.file.IsOpen()) {
        WriteTo(f, job.chunk, from - f.start, data + (from - at),
                static_cast<std::size_t>(to - from));
      }
    }
    // The file's part in this chunk ends with the file or with the chunk.
    if (std::min(f.end, job.end) <= end) {
      job.active[a] = job.active[--job.activeCount];
      FinishPart(f, job.chunk);
    } else {
      ++a;
    }
  }
}

// The first wait for the verdict hands the processor on to the next chunk that runs ahead.
void AwaitVerdict(ChunkJob& job) {
  if (!job.handedOn) {
    job.handedOn = true;
    job.engine->PostNextAhead();
  }
  job.verdict.Wait();
  job.released = true;
}

bool EngineStream::HoldOrTake(ChunkJob& job, const std::uint8_t* data, std::size_t size) {
  if (job.heldSize == 0 || job.held + job.heldSize == data) {
    if (job.heldSize == 0) job.held = data;
    job.heldSize += size;
    data = nullptr;
    size = 0;
    // Until the window is full or the chunk ends, the pieces wait in the window.
    const std::uint64_t produced = job.position + job.heldSize - job.begin;
    if (produced % job.window != 0 && job.position + job.heldSize < job.end) return true;
  }
  // Otherwise the piece is not where the window's last one ended (which cannot happen
  // while the window fills in order): the verdict first, then the held pieces.
  AwaitVerdict(job);
  if (!go_) return false;
  if (job.heldSize != 0) TakePiece(job, job.held, job.heldSize);
  job.heldSize = 0;
  if (size != 0) TakePiece(job, data, size);
  return true;
}

// A chunk that stopped early leaves its own files open; the calling thread closes every
// file once the phase has ended.
void EngineStream::EndJob(ChunkJob& job) {
  for (std::uint32_t a = 0; a < job.activeCount; ++a) {
    FileSlot& f = files_[job.active[a]];
    if (f.owner == job.chunk) f.file.Close();
  }
  job.activeCount = 0;
}

// The first failure in entry order decides the reported error: a folder's, found while
// creating, or a file's, kept in its slot until the phase has ended.
Result EngineStream::FirstFailure() const {
  std::uint32_t first = firstFailedEntry_;
  ErrorCode error = firstError_;
  for (std::uint32_t j = 0; j < fileCount_; ++j) {
    const FileSlot& f = files_[j];
    ErrorCode fileError = f.createError;
    for (std::uint32_t k = 0; k < kChunkCount && fileError == platform::kErrorSuccess; ++k) {
      fileError = f.writeError[k];
    }
    if (fileError != platform::kErrorSuccess && (first == kNoEntry || f.entry < first)) {
      first = f.entry;
      error = fileError;
    }
  }
  if (error == platform::kErrorSuccess) return platform::Success();
  return Result::Failure(error, "Unpacking an entry of the package");
}

void EngineStream::RemoveCreated() {
  held_.Forget();  // a folder held open would not go away at once
  char* path = path_.get();
  if (path == nullptr) return;
  for (std::uint32_t j = fileCount_; j-- > 0;) {
    FileSlot& f = files_[j];
    f.file.Close();
    if (f.created && PathOf(f.nameOffset, path)) platform::RemoveFile(path);
  }
  const platform::ByteView table = Table();
  for (std::uint32_t i = folderCount_; i-- > 0;) {
    const CreatedFolder& folder = folders_[i];
    if (folder.entry == kNoEntry) {
      std::memcpy(path, target_, folder.length);
    } else {
      EntryRecord e{};
      if (!ReadEntry(table, folder.entry, e) || !PathOf(e.nameOffset, path)) continue;
    }
    path[folder.length] = '\0';
    platform::RemoveEmptyFolder(path);
  }
}

}  // namespace

unsigned WorkerCountFor(unsigned processors) { return processors >= 2 ? kMaxWorkers : 5; }

std::uint32_t CreateDirectoryPath(const char* path) {
  char workArea[platform::kPathBuffer];
  std::size_t scan = 0;
  if (path[0] != '\0' && path[1] == ':') scan = 2;
  while (platform::IsSeparator(path[scan])) ++scan;
  for (;;) {
    scan = static_cast<std::size_t>(platform::FindSeparator(path + scan) - path);
    if (path[scan] == '\0') return 1;
    const std::size_t length = scan + 1;  // up to and including the separator
    if (length >= sizeof(workArea)) {
      platform::SetLastErrorCode(platform::kErrorFilenameExcedRange);
      return 0;
    }
    std::memcpy(workArea, path, length);
    workArea[length] = '\0';
    if (!platform::CreateFolder(workArea) &&
        platform::GetLastErrorCode() != platform::kErrorAlreadyExists) {
      return 0;
    }
    scan = length;
  }
}

platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder) {
  return UnpackPackage(package, targetFolder, kKeptChunkReserve);
}

platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder,
                               std::uint64_t keptReserve) {
  if (targetFolder == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  // The entry table and the names are checked before anything is created; the content
  // after, and a package found damaged then leaves nothing of this call behind.
  PackageReader reader(package, std::strlen(targetFolder));
  StructureCapture capture(keptReserve);
  EngineStream engine(targetFolder, capture);
  const PackageFault fault = reader.ReadStructureFirst(engine, capture);
  const bool failed = fault != PackageFault::kNone || engine.systemError() != 0;
  if (failed) engine.RemoveCreated();
  if (engine.systemError() != platform::kErrorSuccess) {
    return platform::Result::Failure(engine.systemError(), "Starting the unpacking");
  }
  if (fault == PackageFault::kReadFailed) {
    return platform::Result::Failure(reader.ReadError(), "Reading the package");
  }
  if (fault != PackageFault::kNone) return FaultResult(fault);
  return engine.FirstFailure();
}

platform::Result UnpackPackage(platform::ByteView package, const char* targetFolder) {
  if (package.data() == nullptr || targetFolder == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  return UnpackPackage(platform::MemorySource(package), targetFolder);
}

}  // namespace package
