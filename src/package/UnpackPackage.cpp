#include "package/UnpackPackage.h"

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
constexpr std::uintptr_t WriteKey = 3;
constexpr std::uintptr_t CheckKey = 4;
constexpr unsigned kMaxWorkers = 10;

// The channel between the calling thread and its workers. Members are destroyed in
// reverse order: the event, then the port.
struct WorkQueue {
  platform::WorkPort port;
  platform::AutoResetEvent doneEvent;
  volatile std::int32_t filesLeft = 0;
  volatile std::int32_t chunksLeft = static_cast<std::int32_t>(kChunkCount);

  bool Create(unsigned workerCount) { return doneEvent.Create() && port.Create(workerCount); }

  // Counts one job of the phase off; whoever takes the counter to zero ends the phase.
  void CountOff(volatile std::int32_t* counter) {
    if (platform::AtomicDecrement(counter) <= 0) doneEvent.Set();
  }
};

// One chunk for a worker: the reader decodes it into its region of the buffer.
struct DecodeJob {
  const PackageReader* reader = nullptr;
  std::uint32_t chunk = 0;
  std::uint8_t* destination = nullptr;
  PackageFault fault = PackageFault::kNotChecked;  // read after the phase has ended
};

// One chunk's region of the decoded stream fed to the files' checks.
struct CheckJob {
  ContentCheck* content = nullptr;
  std::uint32_t chunk = 0;
  std::uint32_t offset = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

struct WriteJob {
  platform::File file;  // owned by the worker from the moment the job is posted
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t entryIndex = 0;
  ErrorCode error = platform::kErrorSuccess;  // read after the phase has ended
};

void WriteOne(WriteJob& job) {
  std::uint32_t written = 0;
  if (!job.file.Write(job.data, job.size, written)) {
    job.error = platform::GetLastErrorCode();
    if (job.error == platform::kErrorSuccess) job.error = platform::kErrorWriteFault;
  } else if (written != job.size) {
    job.error = platform::kErrorWriteFault;
  }
}

void RunWriteJob(WorkQueue& queue, WriteJob& job) {
  if (!job.file.IsOpen()) return;
  const bool completed = platform::GuardedCall(
      [&job] {
        WriteOne(job);
        return true;
      },
      false);
  if (!completed) job.error = platform::kErrorNotEnoughMemory;
  // Closed before the count-down, so that a finished phase means closed files.
  job.file.Close();
  queue.CountOff(&queue.filesLeft);
}

void RunDecodeJob(WorkQueue& queue, DecodeJob& job) {
  job.fault = platform::GuardedCall(
      [&job] { return job.reader->DecodeChunk(job.chunk, job.destination, HeapAllocator()); },
      PackageFault::kNoMemory);
  queue.CountOff(&queue.chunksLeft);
}

void RunCheckJob(WorkQueue& queue, CheckJob& job) {
  job.content->Feed(job.chunk, job.offset, job.data, job.size);
  queue.CountOff(&queue.chunksLeft);
}

// Each job runs guarded: whatever escapes it (where the build has exceptions) fails that
// job, and the job is still counted off so that the phase ends.
std::uint32_t UnpackWorker(void* argument) {
  auto* queue = static_cast<WorkQueue*>(argument);
  for (;;) {
    std::uintptr_t key = 0;
    void* item = nullptr;
    queue->port.Take(key, item);
    if (key == QuitKey) return 0;
    if (key == WriteKey && item != nullptr) {
      RunWriteJob(*queue, *static_cast<WriteJob*>(item));
    } else if (key == DecodeKey && item != nullptr) {
      RunDecodeJob(*queue, *static_cast<DecodeJob*>(item));
    } else if (key == CheckKey && item != nullptr) {
      RunCheckJob(*queue, *static_cast<CheckJob*>(item));
    }
  }
}

// The started workers. Whatever way the call ends, each gets one quit packet and is
// joined before the buffers and jobs it may touch are released.
class WorkerPool {
 public:
  explicit WorkerPool(WorkQueue& queue) : queue_(queue) {}
  ~WorkerPool() {
    for (unsigned i = 0; i < started_; ++i) queue_.port.Post(QuitKey, nullptr);
    platform::JoinAll(threads_, started_);
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool Start(unsigned count) {
    for (; started_ < count; ++started_) {
      if (!threads_[started_].Start(UnpackWorker, &queue_)) return false;
    }
    return true;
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

// The engine's side of the reader: one buffer with the package's prefix in front of the
// stream, and the five chunks decoded at once by the workers. A failure of the system
// (no memory, no thread) is kept apart from the package's faults. Members are released in
// reverse order: the workers are joined before anything they touch.
class EngineStream : public StreamHolder {
 public:
  explicit EngineStream(platform::ByteView package) : package_(package) {}

  PackageFault Reserve(const PackageReader& reader) override {
    const PackageHeader& header = reader.layout().header;
    header_ = header;
    const unsigned workerCount = WorkerCountFor(platform::ProcessorCount());
    if (!queue_.Create(workerCount) ||
        !buffer_.Allocate(static_cast<std::size_t>(header.unpackedTotal) + kPrefixSize) ||
        !workers_.Start(workerCount)) {
      return Fail(LastErrorOr(platform::kErrorNotEnoughMemory));
    }
    std::memcpy(buffer_.data(), package_.data(), kPrefixSize);
    stream_ = platform::ByteView(buffer_.data() + kPrefixSize, header.unpackedTotal);
    return PackageFault::kNone;
  }

  // The decode phase: the five chunks at once, each straight into its own region.
  void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) override {
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      DecodeJob& job = decodeJobs_[k];
      job.reader = &reader;
      job.chunk = k;
      job.destination = buffer_.data() + kPrefixSize + reader.layout().chunkStart[k];
      if (systemError_ != platform::kErrorSuccess || !queue_.port.Post(DecodeKey, &job)) {
        // A job that was never posted is counted off here, so that the wait still ends.
        if (systemError_ == platform::kErrorSuccess) {
          systemError_ = LastErrorOr(platform::kErrorNotEnoughMemory);
        }
        queue_.CountOff(&queue_.chunksLeft);
      }
    }
    queue_.doneEvent.Wait();
    for (std::uint32_t k = 0; k < kChunkCount; ++k) faults[k] = decodeJobs_[k].fault;
  }

  // The check phase, before anything is created: the five chunks' regions at once.
  PackageFault CheckContent(const PackageReader& reader) override {
    const PackageFault prepared = reader.PrepareContent(content_, Table());
    if (prepared != PackageFault::kNone) return prepared;
    if (content_.CheckedFiles() == 0) return PackageFault::kNone;
    queue_.chunksLeft = static_cast<std::int32_t>(kChunkCount);  // no worker touches it now
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      CheckJob& job = checkJobs_[k];
      job.content = &content_;
      job.chunk = k;
      job.offset = reader.layout().chunkStart[k];
      job.data = stream_.data() + job.offset;
      job.size = reader.layout().chunks[k].unpackedSize;
      if (!queue_.port.Post(CheckKey, &job)) {
        if (systemError_ == platform::kErrorSuccess) {
          systemError_ = LastErrorOr(platform::kErrorNotEnoughMemory);
        }
        queue_.CountOff(&queue_.chunksLeft);
      }
    }
    queue_.doneEvent.Wait();
    if (systemError_ != platform::kErrorSuccess) return PackageFault::kNoMemory;
    return content_.Verify();
  }

  platform::ByteView Table() const override { return EntryTableIn(stream_, header_); }
  platform::ByteView NameWindow(const EntryRecord& entry) const override {
    platform::ByteView name;
    const std::uint32_t window = EntryTableCheck::NameWindow(entry, header_.unpackedTotal);
    if (!stream_.Slice(entry.nameOffset, window, name)) return platform::ByteView();
    return name;
  }

  // The file phase; returns the error of the first entry, in entry order, that could not
  // be created or written.
  Result WriteEntries(const char* targetFolder, std::uint32_t longestName);

  ErrorCode systemError() const { return systemError_; }

 private:
  PackageFault Fail(ErrorCode error) {
    systemError_ = error;
    return PackageFault::kNoMemory;
  }
  bool CreateEntry(std::uint32_t index, const EntryRecord& entry, const char* path,
                   std::size_t trusted);
  Result FirstFailure() const;

  platform::ByteView package_;
  PackageHeader header_{};
  platform::ByteView stream_;
  ErrorCode systemError_ = platform::kErrorSuccess;
  WorkQueue queue_;
  platform::VirtualBlock buffer_;
  DecodeJob decodeJobs_[kChunkCount];
  ContentCheck content_;
  CheckJob checkJobs_[kChunkCount];
  std::unique_ptr<WriteJob[]> writeJobs_;
  std::uint32_t postedJobs_ = 0;
  std::uint32_t firstFailedEntry_ = 0;
  ErrorCode firstError_ = platform::kErrorSuccess;
  WorkerPool workers_{queue_};
};

// One entry on the calling thread: a folder is created, a file is created and its write
// posted. False when it failed; firstError_ then holds why if it is the first.
bool EngineStream::CreateEntry(std::uint32_t index, const EntryRecord& entry, const char* path,
                               std::size_t trusted) {
  if (entry.isFile == 0) return platform::CreateFoldersBeneath(path, trusted);
  WriteJob& job = writeJobs_[postedJobs_++];
  job.entryIndex = index;
  job.data = stream_.data() + entry.dataOffset;  // inside the stream: the table was checked
  job.size = entry.size;
  if (!platform::CreateNewFileBeneath(job.file, path, trusted)) {
    job.error = LastErrorOr(platform::kErrorAccessDenied);
    queue_.CountOff(&queue_.filesLeft);
    return false;
  }
  if (!queue_.port.Post(WriteKey, &job)) {
    job.error = LastErrorOr(platform::kErrorNotEnoughMemory);
    job.file.Close();
    queue_.CountOff(&queue_.filesLeft);
  }
  return true;
}

// The first failure in entry order decides the reported error: a folder's, found while
// walking, or a file's, kept in its job until the phase has ended.
Result EngineStream::FirstFailure() const {
  std::uint32_t first = firstFailedEntry_;
  ErrorCode error = firstError_;
  for (std::uint32_t j = 0; j < postedJobs_; ++j) {
    const WriteJob& job = writeJobs_[j];
    if (job.error != platform::kErrorSuccess && job.entryIndex < first) {
      first = job.entryIndex;
      error = job.error;
    }
  }
  if (error == platform::kErrorSuccess) return platform::Success();
  return Result::Failure(error, "Unpacking an entry of the package");
}

Result EngineStream::WriteEntries(const char* targetFolder, std::uint32_t longestName) {
  const std::size_t targetLength = std::strlen(targetFolder);
  if (targetLength > static_cast<std::size_t>(-1) - 1 - longestName) {
    return Result::Failure(platform::kErrorFilenameExcedRange, "Forming an entry's path");
  }
  std::unique_ptr<char[]> path(new (std::nothrow) char[targetLength + longestName + 1]);
  if (header_.fileCount != 0) writeJobs_.reset(new (std::nothrow) WriteJob[header_.fileCount]);
  if (!path || (header_.fileCount != 0 && !writeJobs_)) {
    return Result::Failure(platform::kErrorNotEnoughMemory, "Preparing the files");
  }
  std::memcpy(path.get(), targetFolder, targetLength + 1);
  // The target folder's own failure shows through its entries.
  CreateDirectoryPath(targetFolder);
  const std::size_t trusted = TrustedLength(targetFolder);

  // Folders and files are created here in entry order while the workers write the
  // contents of the files created so far.
  queue_.filesLeft = static_cast<std::int32_t>(header_.fileCount);
  firstFailedEntry_ = header_.entryCount;
  const platform::ByteView table = Table();
  for (std::uint32_t i = 0; i < header_.entryCount; ++i) {
    EntryRecord entry{};
    // Checked with the table already; read through the view all the same.
    // The workers are joined before anything is released, so their files still complete.
    if (!ReadEntry(table, i, entry)) {
      return Result::Failure(platform::kErrorInvalidData, "Reading the entry table");
    }
    const platform::ByteView name = NameWindow(entry);
    // Its zero byte lies inside the window, and its length within longestName.
    std::strcpy(path.get() + targetLength, reinterpret_cast<const char*>(name.data()));
    if (!CreateEntry(i, entry, path.get(), trusted) && firstFailedEntry_ == header_.entryCount) {
      firstFailedEntry_ = i;
      firstError_ = entry.isFile == 0 ? LastErrorOr(platform::kErrorAccessDenied)
                                      : writeJobs_[postedJobs_ - 1].error;
    }
  }
  // Every write has completed (and its file is closed) before the errors are read.
  if (header_.fileCount != 0) queue_.doneEvent.Wait();
  return FirstFailure();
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

// Until the engine reads its source in windows: the bytes in memory, or read whole.
platform::Result UnpackPackage(const platform::ByteSource& package, const char* targetFolder) {
  if (!package.InMemory().empty() || package.Size() == 0) {
    return ::UnpackPackage(package.InMemory(), targetFolder);
  }
  if (package.Size() > static_cast<std::size_t>(-1)) {
    return platform::Result::Failure(platform::kErrorNotEnoughMemory, "Reading the package");
  }
  const auto size = static_cast<std::size_t>(package.Size());
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
  if (!bytes)
    return platform::Result::Failure(platform::kErrorNotEnoughMemory, "Reading the package");
  const platform::Result read = package.ReadAt(0, bytes.get(), size);
  if (!read) return read;
  return ::UnpackPackage(platform::ByteView(bytes.get(), size), targetFolder);
}

}  // namespace package

platform::Result UnpackPackage(platform::ByteView package, const char* targetFolder) {
  if (package.data() == nullptr || targetFolder == nullptr) {
    return platform::Result::Failure(platform::kErrorInvalidParameter, "Unpacking a package");
  }
  // The reader's checks come first: nothing is created for a package that fails them.
  package::PackageReader reader(package, std::strlen(targetFolder));
  package::EngineStream engine(package);
  const package::PackageFault fault = reader.Read(engine);
  if (engine.systemError() != platform::kErrorSuccess) {
    return platform::Result::Failure(engine.systemError(), "Starting the unpacking");
  }
  if (fault != package::PackageFault::kNone) return package::FaultResult(fault);
  return engine.WriteEntries(targetFolder, reader.LongestName());
}
