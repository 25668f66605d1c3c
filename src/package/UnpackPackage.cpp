#include "package/UnpackPackage.h"

#include <cstring>
#include <memory>
#include <new>

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "platform/guard.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace package {

namespace {

using platform::ErrorCode;

constexpr std::uintptr_t QuitKey = 1;
constexpr std::uintptr_t DecodeKey = 2;
constexpr std::uintptr_t WriteKey = 3;
constexpr unsigned kMaxWorkers = 10;
constexpr std::size_t kDirectoryWorkArea = 2048;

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

struct DecodeJob {
  const std::uint8_t* source;
  std::uint32_t sourceSize;
  std::uint8_t* destination;
  std::uint32_t destinationSize;  // written back: the bytes produced
  std::uint32_t propsSize;
  std::uint8_t props[kPropsSize];
  int result;  // the decoder's result code, read after the phase has ended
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

void DecodeOne(DecodeJob& job) {
  std::size_t produced = 0;
  job.result = DecodeChunk(job.source, job.sourceSize, job.props, job.propsSize, job.destination,
                           job.destinationSize, produced);
  job.destinationSize = static_cast<std::uint32_t>(produced);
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
      auto* job = static_cast<WriteJob*>(item);
      if (job->file.IsOpen()) {
        const bool completed = platform::GuardedCall(
            [job] {
              WriteOne(*job);
              return true;
            },
            false);
        if (!completed) {
          job->error = platform::kErrorNotEnoughMemory;
        }
        // Closed before the count-down, so that a finished phase means closed files.
        job->file.Close();
        queue->CountOff(&queue->filesLeft);
      }
    } else if (key == DecodeKey && item != nullptr) {
      auto* job = static_cast<DecodeJob*>(item);
      const bool completed = platform::GuardedCall(
          [job] {
            DecodeOne(*job);
            return true;
          },
          false);
      if (!completed) {
        job->result = -1;  // as a job that never ran
      }
      queue->CountOff(&queue->chunksLeft);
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

ErrorCode LastErrorOr(ErrorCode fallback) {
  const ErrorCode e = platform::GetLastErrorCode();
  return e != platform::kErrorSuccess ? e : fallback;
}

// The whole call; returns the error to report, or success. Every resource is owned by a
// local whose destructor runs in the right order: workers joined first, then the path,
// the jobs, the buffer and the queue.
ErrorCode Unpack(const std::uint8_t* package, std::uint32_t packageSize, const char* targetFolder) {
  PackageLayout layout;
  if (CheckPackagePrefix(package, packageSize, layout) != PackageFault::kNone) {
    return platform::kErrorInvalidData;
  }
  const PackageHeader& header = layout.header;

  WorkQueue queue;
  if (!queue.Create(WorkerCountFor(platform::ProcessorCount()))) {
    return LastErrorOr(platform::kErrorNotEnoughMemory);
  }
  platform::VirtualBlock buffer;
  if (!buffer.Allocate(static_cast<std::size_t>(header.unpackedTotal) + kPrefixSize)) {
    return LastErrorOr(platform::kErrorNotEnoughMemory);
  }
  std::memcpy(buffer.data(), package, kPrefixSize);
  std::uint8_t* const stream = buffer.data() + kPrefixSize;

  DecodeJob decodeJobs[kChunkCount];
  std::unique_ptr<WriteJob[]> writeJobs;
  std::unique_ptr<char[]> path;
  WorkerPool workers(queue);
  if (!workers.Start(WorkerCountFor(platform::ProcessorCount()))) {
    return LastErrorOr(platform::kErrorNotEnoughMemory);
  }

  // Decode phase: the five chunks at once, each straight into its own region.
  ErrorCode failure = platform::kErrorSuccess;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord& chunk = layout.chunks[k];
    DecodeJob& job = decodeJobs[k];
    job.source = package + chunk.packedOffset;
    job.sourceSize = chunk.packedSize;
    job.destination = stream + layout.chunkStart[k];
    job.destinationSize = chunk.unpackedSize;
    job.propsSize = chunk.propsSize;
    std::memcpy(job.props, chunk.props, kPropsSize);
    job.result = -1;
    if (failure != platform::kErrorSuccess || !queue.port.Post(DecodeKey, &job)) {
      // A job that was never posted is counted off here, so that the wait still ends.
      if (failure == platform::kErrorSuccess)
        failure = LastErrorOr(platform::kErrorNotEnoughMemory);
      queue.CountOff(&queue.chunksLeft);
    }
  }
  queue.doneEvent.Wait();
  if (failure != platform::kErrorSuccess) return failure;

  // Nothing is created unless every chunk decoded whole and the table is sound.
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    if (CheckDecodedChunk(decodeJobs[k].result, decodeJobs[k].destinationSize,
                          layout.chunks[k].unpackedSize) != PackageFault::kNone) {
      return platform::kErrorInvalidData;
    }
  }
  std::uint32_t longestName = 0;
  const PackageHeader table = ReadHeader(buffer.data());
  const std::size_t targetLength = std::strlen(targetFolder);
  if (CheckEntryTable(stream, header.unpackedTotal, table, longestName, targetLength) !=
      PackageFault::kNone) {
    return platform::kErrorInvalidData;
  }

  if (targetLength > static_cast<std::size_t>(-1) - 1 - longestName) {
    return platform::kErrorFilenameExcedRange;
  }
  path.reset(new (std::nothrow) char[targetLength + longestName + 1]);
  if (!path) return platform::kErrorNotEnoughMemory;
  if (table.fileCount != 0) {
    writeJobs.reset(new (std::nothrow) WriteJob[table.fileCount]);
    if (!writeJobs) return platform::kErrorNotEnoughMemory;
  }
  std::memcpy(path.get(), targetFolder, targetLength + 1);

  // The target folder's own failure shows through its entries.
  CreateDirectoryPath(targetFolder);
  const std::size_t trusted = TrustedLength(targetFolder);

  // File phase: folders and files are created here in entry order while the workers write
  // the contents of the files created so far.
  queue.filesLeft = static_cast<std::int32_t>(table.fileCount);
  std::uint32_t firstFailedEntry = table.entryCount;
  std::uint32_t nextJob = 0;
  for (std::uint32_t i = 0; i < table.entryCount; ++i) {
    const EntryRecord entry = ReadEntry(stream + static_cast<std::size_t>(i) * kEntrySize);
    const char* name = reinterpret_cast<const char*>(stream + entry.nameOffset);
    std::strcpy(path.get() + targetLength, name);  // length checked against longestName
    if (entry.isFile == 0) {
      if (!platform::CreateFoldersBeneath(path.get(), trusted) &&
          firstFailedEntry == table.entryCount) {
        firstFailedEntry = i;
        failure = LastErrorOr(platform::kErrorAccessDenied);
      }
      continue;
    }
    WriteJob& job = writeJobs[nextJob++];
    job.entryIndex = i;
    job.data = stream + entry.dataOffset;
    job.size = entry.size;
    if (!platform::CreateNewFileBeneath(job.file, path.get(), trusted)) {
      if (firstFailedEntry == table.entryCount) {
        firstFailedEntry = i;
        failure = LastErrorOr(platform::kErrorAccessDenied);
      }
      queue.CountOff(&queue.filesLeft);
      continue;
    }
    if (!queue.port.Post(WriteKey, &job)) {
      job.error = LastErrorOr(platform::kErrorNotEnoughMemory);
      job.file.Close();
      queue.CountOff(&queue.filesLeft);
    }
  }
  if (table.fileCount != 0) queue.doneEvent.Wait();

  // The first failure in entry order decides the reported error.
  for (std::uint32_t j = 0; j < nextJob; ++j) {
    const WriteJob& job = writeJobs[j];
    if (job.error != platform::kErrorSuccess && job.entryIndex < firstFailedEntry) {
      firstFailedEntry = job.entryIndex;
      failure = job.error;
    }
  }
  return failure;
}

}  // namespace

unsigned WorkerCountFor(unsigned processors) { return processors >= 2 ? kMaxWorkers : 5; }

std::uint32_t CreateDirectoryPath(const char* path) {
  char workArea[kDirectoryWorkArea];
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

}  // namespace package

std::uint32_t UnpackPackage(const std::uint8_t* package, std::uint32_t packageSize,
                            const char* targetFolder) {
  if (package == nullptr || targetFolder == nullptr) {
    platform::SetLastErrorCode(platform::kErrorInvalidParameter);
    return 0;
  }
  const platform::ErrorCode error = package::Unpack(package, packageSize, targetFolder);
  if (error != platform::kErrorSuccess) {
    platform::SetLastErrorCode(error);
    return 0;
  }
  return 1;
}
