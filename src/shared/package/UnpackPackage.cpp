#include "package/UnpackPackage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "package/ContentCheck.h"
#include "package/CreatedTree.h"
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
  std::atomic<std::int32_t> chunksLeft{static_cast<std::int32_t>(kChunkCount)};

  bool Create(unsigned workerCount) { return doneEvent.Create() && port.Create(workerCount); }

  // Counts one job off; whoever takes the counter to zero ends the phase.
  void CountOff() {
    if (chunksLeft.fetch_sub(1, std::memory_order_acq_rel) <= 1) doneEvent.Set();
  }
};

class EngineStream;

// The writing side of one chunk: each decoded piece, at the chunk's position, is fed to
// the files' checks and written to the files it covers at their offsets. It owns the
// worker's path and folder walk; the files belong to the tree.
class ChunkWriter {
 public:
  bool Prepare(const CreatedTree& tree) {
    path_.reset(new (std::nothrow) char[tree.PathRoom()]);
    if (tree.FileCount() != 0) active_.reset(new (std::nothrow) std::uint32_t[tree.FileCount()]);
    return path_ && (tree.FileCount() == 0 || active_);
  }
  void Start(std::uint32_t chunk, std::uint64_t begin, std::uint64_t end) {
    chunk_ = chunk;
    begin_ = begin;
    end_ = end;
    position_ = begin;
  }
  std::uint64_t begin() const { return begin_; }
  std::uint64_t position() const { return position_; }
  platform::FolderWalk& walk() { return walk_; }
  void Take(CreatedTree& tree, ContentCheck& content, const std::uint8_t* data, std::size_t size);
  // A chunk that stopped early closes the files it owns; the calling thread closes the
  // others once the workers have ended.
  void End(CreatedTree& tree);

 private:
  std::uint32_t chunk_ = 0;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t position_ = 0;  // of the first byte not yet taken
  std::uint32_t next_ = 0;      // the next file (by start) not yet looked at
  std::uint32_t activeCount_ = 0;
  std::unique_ptr<std::uint32_t[]> active_;  // files begun and not yet finished
  std::unique_ptr<char[]> path_;
  platform::FolderWalk walk_;  // the worker's folders, kept from one file to the next
};

// Where a chunk's job stands. Exactly one thread moves a job out of kWaiting (and so
// posts it, or counts it off); a job that runs ahead learns the structure's verdict from
// its state once its event is set.
enum class ChunkState : std::uint8_t {
  kWaiting,   // not posted yet
  kAhead,     // posted before the structure's verdict; writes nothing until released
  kReleased,  // may write: posted after the verdict, or the verdict let it go
  kDone,      // ended, or given up before it was posted
};

// One chunk for a worker: decoded through its own window, each piece handed to its
// writer; or, when the structure pass kept it, written from memory. A job that starts
// before the structure's verdict holds what it decoded in its window and waits for the
// verdict before the window would be overwritten.
struct ChunkJob {
  EngineStream* engine = nullptr;
  const PackageReader* reader = nullptr;
  std::uint32_t chunk = 0;
  std::uint64_t end = 0;
  std::uint64_t window = 1;
  std::atomic<ChunkState> state{ChunkState::kWaiting};
  platform::AutoResetEvent verdict;  // set once the structure's verdict is known
  bool handedOn = false;             // its worker posted the next job to run ahead
  const std::uint8_t* held = nullptr;
  std::size_t heldSize = 0;
  std::unique_ptr<std::uint8_t[]> kept;
  ChunkWriter writer;
  PackageFault fault = PackageFault::kNotChecked;  // read after the phase has ended
  std::uint32_t ms = 0;                            // likewise

  bool Claim(ChunkState to) {
    ChunkState waiting = ChunkState::kWaiting;
    return state.compare_exchange_strong(waiting, to, std::memory_order_acq_rel);
  }
  bool Released() const { return state.load(std::memory_order_acquire) == ChunkState::kReleased; }
  // A decoded piece of the chunk, on its worker.
  bool Take(const std::uint8_t* data, std::size_t size);
};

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

ErrorCode LastErrorOr(ErrorCode fallback) {
  const ErrorCode e = platform::GetLastErrorCode();
  return e != platform::kErrorSuccess ? e : fallback;
}

// The queue, the workers and the run-ahead gate over the five jobs. It ends what it
// started itself: jobs that wait for the verdict are let go, then every posted job has
// ended, then the workers are joined, before the jobs and the queue go.
class ChunkScheduler final : public RunAheadHolder {
 public:
  ChunkScheduler() = default;
  ~ChunkScheduler() { Shutdown(); }
  ChunkScheduler(const ChunkScheduler&) = delete;
  ChunkScheduler& operator=(const ChunkScheduler&) = delete;

  bool Start(unsigned workerCount) {
    if (!queue_.Create(workerCount)) return false;
    for (ChunkJob& job : jobs_) {
      if (!job.verdict.Create()) return false;
    }
    for (; started_ < workerCount; ++started_) {
      if (!threads_[started_].Start(UnpackWorker, &queue_)) return false;
    }
    return true;
  }
  ChunkJob& job(std::uint32_t k) { return jobs_[k]; }
  bool PostFailed() const { return postFailed_.load(std::memory_order_acquire); }

  // The chunks that the structure pass is done with run ahead, one beside the pass on
  // each other processor; they write nothing before ReleaseAll lets them.
  void RunAhead(const PackageReader& reader, const bool (&structureChunks)[kChunkCount]) override;
  // Posts the next chunk that waits to run ahead, when there is one.
  void PostNextAhead();
  // The verdict went for the package: jobs ahead may write, and the others are posted,
  // the kept chunk `first` first. Returns once every job has ended.
  void ReleaseAll(std::uint32_t first);
  // The verdict went against it: jobs ahead stop, the others are given up. Returns once
  // every posted job has ended.
  void StopAhead() override;
  // Stops, then joins the workers: nothing of the jobs is touched after it.
  void Shutdown() {
    StopAhead();
    for (unsigned i = 0; i < started_; ++i) queue_.port.Post(QuitKey, nullptr);
    platform::JoinAll(threads_, started_);
    started_ = 0;
  }

 private:
  void Post(ChunkJob& job);
  void Verdict();

  WorkQueue queue_;
  ChunkJob jobs_[kChunkCount];
  std::uint32_t aheadOrder_[kChunkCount] = {};
  std::uint32_t aheadCount_ = 0;
  bool settled_ = false;  // the verdict was given; the calling thread's alone
  std::atomic<bool> postFailed_{false};
  platform::Thread threads_[kMaxWorkers];
  unsigned started_ = 0;
};

// A job that could not be posted is counted off here, so that the wait still ends.
void ChunkScheduler::Post(ChunkJob& job) {
  if (queue_.port.Post(DecodeKey, &job)) return;
  job.state.store(ChunkState::kDone, std::memory_order_release);
  postFailed_.store(true, std::memory_order_release);
  queue_.CountOff();
}

void ChunkScheduler::PostNextAhead() {
  for (std::uint32_t i = 0; i < aheadCount_; ++i) {
    ChunkJob& job = jobs_[aheadOrder_[i]];
    if (job.Claim(ChunkState::kAhead)) {
      Post(job);
      return;
    }
  }
}

// A chunk whose window is full, or that has ended, hands on to the next, so that the
// pass is not slowed by chunks that will wait anyway.
void ChunkScheduler::RunAhead(const PackageReader& reader,
                              const bool (&structureChunks)[kChunkCount]) {
  (void)reader;
  if (aheadCount_ != 0 || settled_) return;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (!structureChunks[k]) aheadOrder_[aheadCount_++] = k;
  }
  const unsigned processors = platform::ProcessorCount();
  for (unsigned i = 0; i + 1 < processors || i == 0; ++i) PostNextAhead();
}

void ChunkScheduler::Verdict() {
  settled_ = true;
  for (ChunkJob& job : jobs_) job.verdict.Set();
}

// Every job still waiting is claimed first, so that none can go ahead after the jobs
// ahead are released.
void ChunkScheduler::ReleaseAll(std::uint32_t first) {
  if (first < kChunkCount && jobs_[first].Claim(ChunkState::kReleased)) {
    jobs_[first].handedOn = true;
    Post(jobs_[first]);
  }
  for (ChunkJob& job : jobs_) {
    if (!job.Claim(ChunkState::kReleased)) continue;
    job.handedOn = true;
    Post(job);
  }
  for (ChunkJob& job : jobs_) {
    ChunkState ahead = ChunkState::kAhead;
    job.state.compare_exchange_strong(ahead, ChunkState::kReleased, std::memory_order_acq_rel);
  }
  Verdict();
  queue_.doneEvent.Wait();
}

// Jobs posted ahead after the verdict find their event set and stop at once.
void ChunkScheduler::StopAhead() {
  if (settled_) return;
  settled_ = true;
  if (aheadCount_ == 0) return;  // nothing was posted, nothing waits
  Verdict();
  for (ChunkJob& job : jobs_) {
    if (job.Claim(ChunkState::kDone)) queue_.CountOff();
  }
  queue_.doneEvent.Wait();
}

// The engine's side of the reader. The entry table and names are captured first (the
// reader decodes what they need) into the created tree; once they have passed, the tree
// creates the folders, and the five chunks are decoded at once by the scheduler's
// workers, each through its own window, with each piece written straight to its files at
// their offsets and fed to the files' checks. A failure of the system (no memory, no
// thread) is kept apart from the package's faults.
class EngineStream : public StreamHolder {
 public:
  EngineStream(const TargetFolder& target, CreatedTree& tree) : target_(target), tree_(tree) {}
  // The workers end before the checks and the tree they write to.
  ~EngineStream() { scheduler_.Shutdown(); }
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  PackageFault Reserve(const PackageReader& reader) override {
    for (std::uint32_t k = 0; k < kChunkCount; ++k) SetUpJob(reader, k);
    if (!scheduler_.Start(WorkerCountFor(platform::ProcessorCount()))) {
      return Fail(LastErrorOr(platform::kErrorNotEnoughMemory));
    }
    return PackageFault::kNone;
  }

  // The chunks that the structure pass is done with are decoded by the scheduler from
  // then on (the reader runs ahead only after Reserve has passed).
  RunAheadHolder& ahead() { return scheduler_; }

  // The entries are created, then the five chunks decoded and written at once.
  void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) override;

  PackageFault CheckContent(const PackageReader& reader) override {
    (void)reader;
    if (content_.CheckedFiles() == 0) return PackageFault::kNone;
    return content_.Verify();
  }

  platform::ByteView Table() const override { return tree_.capture().Table(); }
  platform::ByteView NameWindow(const EntryRecord& entry) const override {
    return tree_.capture().NameWindow(entry);
  }

  ErrorCode systemError() const { return systemError_; }
  // Read once the jobs have ended.
  void Report(UnpackReport& report) {
    report.files = tree_.FileCount();
    for (std::uint32_t k = 0; k < kChunkCount; ++k) report.chunkMs[k] = scheduler_.job(k).ms;
  }

  // A piece of the job's chunk at its writer's position, on the job's worker.
  void TakePiece(ChunkJob& job, const std::uint8_t* data, std::size_t size) {
    job.writer.Take(tree_, content_, data, size);
  }
  // The same before the verdict may be known; false when the structure was refused.
  bool HoldOrTake(ChunkJob& job, const std::uint8_t* data, std::size_t size);
  void PostNextAhead() { scheduler_.PostNextAhead(); }
  void EndJob(ChunkJob& job) { job.writer.End(tree_); }

 private:
  PackageFault Fail(ErrorCode error) {
    if (systemError_ == platform::kErrorSuccess) systemError_ = error;
    return PackageFault::kNoMemory;
  }
  bool Prepare(const PackageReader& reader);
  void SetUpJob(const PackageReader& reader, std::uint32_t k);

  const TargetFolder& target_;
  CreatedTree& tree_;
  ErrorCode systemError_ = platform::kErrorSuccess;
  ContentCheck content_;
  ChunkScheduler scheduler_;
};

bool ChunkJob::Take(const std::uint8_t* data, std::size_t size) {
  // Released while ahead: what it holds goes first.
  if (heldSize == 0 && Released()) {
    engine->TakePiece(*this, data, size);
    return true;
  }
  return engine->HoldOrTake(*this, data, size);
}

// A kept chunk was decoded soundly by the structure pass: its verdict stands.
PackageFault WriteKept(ChunkJob& job) {
  job.engine->TakePiece(job, job.kept.get(),
                        static_cast<std::size_t>(job.end - job.writer.position()));
  job.kept.reset();
  return PackageFault::kNone;
}

void RunChunkJob(WorkQueue& queue, ChunkJob& job) {
  const std::uint32_t began = platform::TickMilliseconds();
  job.fault = platform::GuardedCall(
      [&job] {
        if (job.kept) return WriteKept(job);
        return job.reader->DecodeChunkInPieces(job.chunk, DecodedSink(job), HeapAllocator());
      },
      PackageFault::kNoMemory);
  if (!job.handedOn) {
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
  job.ms = platform::TickMilliseconds() - began;
  job.state.store(ChunkState::kDone, std::memory_order_release);
  queue.CountOff();
}

bool EngineStream::Prepare(const PackageReader& reader) {
  if (!tree_.Prepare(reader, target_)) return false;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (!scheduler_.job(k).writer.Prepare(tree_)) return false;
  }
  return reader.PrepareContent(content_, Table()) == PackageFault::kNone;
}

void EngineStream::SetUpJob(const PackageReader& reader, std::uint32_t k) {
  const PackageLayout& layout = reader.layout();
  ChunkJob& job = scheduler_.job(k);
  job.engine = this;
  job.reader = &reader;
  job.chunk = k;
  job.end = std::uint64_t{layout.chunkStart[k]} + layout.chunks[k].unpackedSize;
  job.writer.Start(k, layout.chunkStart[k], job.end);
  job.window = reader.WindowSize(k);
}

void EngineStream::DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) {
  if (!Prepare(reader) || !tree_.CreateEntries()) {
    Fail(platform::kErrorNotEnoughMemory);
    scheduler_.StopAhead();
    return;
  }
  for (std::uint32_t k = 0; k < kChunkCount; ++k)
    scheduler_.job(k).writer.walk().Share(&tree_.held());
  // The kept chunk first: its memory goes as soon as it is written.
  // (The structure pass decoded it, so it never ran ahead.)
  const std::uint32_t kept = tree_.capture().KeptChunk();
  if (kept < kChunkCount) scheduler_.job(kept).kept = tree_.capture().TakeKept();
  scheduler_.ReleaseAll(kept);
  // Folders held open could not go away if what this call created is removed.
  for (std::uint32_t k = 0; k < kChunkCount; ++k) scheduler_.job(k).writer.walk().Forget();
  tree_.Settle();
  if (scheduler_.PostFailed()) Fail(platform::kErrorNotEnoughMemory);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) faults[k] = scheduler_.job(k).fault;
  if (systemError_ != platform::kErrorSuccess) {
    for (PackageFault& f : faults) {
      if (f == PackageFault::kNotChecked) f = PackageFault::kNoMemory;
    }
  }
}

void ChunkWriter::Take(CreatedTree& tree, ContentCheck& content, const std::uint8_t* data,
                       std::size_t size) {
  const std::uint64_t at = position_;
  const std::uint64_t end = at + size;
  position_ = end;
  content.Feed(chunk_, at, data, size);
  while (next_ < tree.FileCount() && tree.Slot(next_).start < end) {
    const std::uint32_t j = next_++;
    const FileSlot& f = tree.Slot(j);
    if (f.end > begin_ && f.start < f.end) active_[activeCount_++] = j;
  }
  for (std::uint32_t a = 0; a < activeCount_;) {
    FileSlot& f = tree.Slot(active_[a]);
    const std::uint64_t from = std::max(at, f.start);
    const std::uint64_t to = std::min(end, f.end);
    if (from < to) {
      if (f.owner == chunk_ && !f.created && f.createError == platform::kErrorSuccess) {
        tree.CreateOwned(f, path_.get(), walk_);
      }
      if (f.file.IsOpen()) {
        CreatedTree::WriteTo(f, chunk_, from - f.start, data + (from - at),
                             static_cast<std::size_t>(to - from));
      }
    }
    // The file's part in this chunk ends with the file or with the chunk.
    if (std::min(f.end, end_) <= end) {
      active_[a] = active_[--activeCount_];
      CreatedTree::FinishPart(f, chunk_);
    } else {
      ++a;
    }
  }
}

void ChunkWriter::End(CreatedTree& tree) {
  for (std::uint32_t a = 0; a < activeCount_; ++a) {
    FileSlot& f = tree.Slot(active_[a]);
    if (f.owner == chunk_) f.file.Close();
  }
  activeCount_ = 0;
}

// The first wait for the verdict hands the processor on to the next chunk that runs ahead.
bool AwaitVerdict(ChunkJob& job) {
  if (!job.handedOn) {
    job.handedOn = true;
    job.engine->PostNextAhead();
  }
  job.verdict.Wait();
  return job.Released();
}

bool EngineStream::HoldOrTake(ChunkJob& job, const std::uint8_t* data, std::size_t size) {
  if (job.heldSize == 0 || job.held + job.heldSize == data) {
    if (job.heldSize == 0) job.held = data;
    job.heldSize += size;
    data = nullptr;
    size = 0;
    // Until the window is full or the chunk ends, the pieces wait in the window.
    const std::uint64_t taken = job.writer.position() + job.heldSize;
    if ((taken - job.writer.begin()) % job.window != 0 && taken < job.end) return true;
  }
  // Otherwise the piece is not where the window's last one ended (which cannot happen
  // while the window fills in order): the verdict first, then the held pieces.
  if (!AwaitVerdict(job)) return false;
  if (job.heldSize != 0) TakePiece(job, job.held, job.heldSize);
  job.heldSize = 0;
  if (size != 0) TakePiece(job, data, size);
  return true;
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

platform::Result UnpackPackage(const platform::ByteSource& package, const TargetFolder& target,
                               CreatedTree* kept, UnpackReport* report) {
  if (kept == nullptr) {
    CreatedTree own;
    return UnpackPackage(package, target, &own, report);
  }
  CreatedTree& tree = *kept;
  if (target.path == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  // The entry table and the names are checked before anything is created; the content
  // after. Whatever fails, nothing of this call is left behind.
  PackageReader reader(package, std::strlen(target.path));
  platform::Result result = platform::Success();
  {
    EngineStream engine(target, tree);
    const PackageFault fault = reader.ReadStructureFirst(engine, tree.capture(), engine.ahead());
    if (engine.systemError() != platform::kErrorSuccess) {
      result = platform::Result::Failure(engine.systemError(), "Starting the unpacking");
    } else if (fault == PackageFault::kReadFailed) {
      result = platform::Result::Failure(reader.ReadError(), "Reading the package");
    } else if (fault != PackageFault::kNone) {
      result = FaultResult(fault);
    } else {
      result = tree.FirstFailure();
    }
    if (report != nullptr) engine.Report(*report);
  }
  if (!result) tree.RemoveCreated();
  return result;
}

platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder,
                               std::uint64_t keptReserve) {
  if (targetFolder == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  CreatedTree tree(keptReserve);
  return UnpackPackage(package, TargetOf(targetFolder), &tree);
}

platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder) {
  return UnpackPackage(package, targetFolder, kKeptChunkReserve);
}

platform::Result UnpackPackage(platform::ByteView package, const char* targetFolder) {
  if (package.data() == nullptr || targetFolder == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  return UnpackPackage(platform::MemorySource(package), targetFolder);
}

}  // namespace package
