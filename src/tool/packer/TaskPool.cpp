#include "TaskPool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "PackerSupport.h"
#include "packer/LzmaEncoder.h"
#include "platform/platform.h"

namespace packer {

namespace {

// The longest match length the format has (both layouts' encoders look for it), and
// --best's search depth, which pays for itself on programs and text alike.
constexpr unsigned kLongestMatch = 273;
constexpr unsigned kBestDepth = 0;

// The largest dictionary the encoder takes.
constexpr std::uint32_t kMaxEncoderDictionary = 1u << 30;
static_assert(kMaxBestDictionary * kChunkCount <= kMaxEncoderDictionary,
              "the encoder must take every cap");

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

// The settings both layouts share: the chunk's end marker and the progress report.
LzmaEncodeSettings EncoderSettings(ChunkTask& task) {
  LzmaEncodeSettings settings;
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
// slices spread evenly over it. The entry table and the names at the stream's start are
// left out when the chunk holds more: a slice of the table's fixed-size records favours
// position bits that the contents after it do not want (the peer bench's text in one
// chunk came out 0.24 % larger with pb 2 than with the pb 0 it now gets).
constexpr std::uint64_t kSampleSlice = 256u << 10;
constexpr std::uint64_t kSampleSlices = 8;

bool ReadSample(ChunkTask& task, std::vector<std::uint8_t>& sample) {
  const std::uint64_t end = task.start + task.size;
  std::uint64_t begin = task.start;
  const std::vector<StreamSegment>& segments = task.source->segments;
  if (!segments.empty() && !segments.front().isFile && segments.front().size < end) {
    begin = std::max(begin, segments.front().start + segments.front().size);
  }
  const std::uint64_t length = end - begin;
  const std::uint64_t slices = length <= kSampleSlice * kSampleSlices ? 1 : kSampleSlices;
  const std::uint64_t slice = slices == 1 ? length : kSampleSlice;
  sample.resize(static_cast<std::size_t>(slice * slices));
  for (std::uint64_t j = 0; j < slices; ++j) {
    const std::uint64_t at = slices == 1 ? 0 : (length - slice) * j / (slices - 1);
    ChunkReader reader(*task.source, begin + at, slice);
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

// The chunk's bytes from `reader` through the encoder into the task's output, then settled.
void EncodeChunk(ChunkTask* task, const LzmaEncodeSettings& settings,
                 std::uint8_t (&props)[kPropsSize]) {
  ChunkReader reader(*task->source, task->start, task->size);
  EncoderIo io{&reader, task->output.get()};
  const LzmaEncodeStreams streams = {[](void* c, std::uint8_t* buffer, std::size_t& size) {
                                       return static_cast<EncoderIo*>(c)->reader->Read(buffer,
                                                                                       size);
                                     },
                                     [](void* c, const std::uint8_t* data, std::size_t size) {
                                       return static_cast<EncoderIo*>(c)->output->Write(data, size);
                                     },
                                     &io};
  task->result =
      LzmaEncodeStreaming(streams, task->size, settings, props, package::HeapAllocator());
  SettleChunk(task, reader);
}

// --best: the encoder with the settings the levers allow, the properties its own.
void CompressChunkBest(ChunkTask* task) {
  LzmaEncodeSettings settings = EncoderSettings(*task);
  settings.level = 9;
  // Every match within the chunk is in reach, up to the cap that keeps the stub's
  // decoding windows small.
  settings.dictionarySize =
      std::min(std::max<std::uint32_t>(task->size, 1u << 16), task->source->dictionaryCap);
  const unsigned levers = task->source->bestLevers;
  if (levers >= kLeverChunkProps) {
    std::vector<std::uint8_t> sample;
    if (!ReadSample(*task, sample)) return;
    ChooseLiteralBits(sample.data(), sample.size(), settings);
  }
  if (levers >= kLeverEncoderKnobs) {
    settings.niceLength = kLongestMatch;
    settings.depth = kBestDepth;
  }
  EncodeChunk(task, settings, task->props);
}

void CompressChunk(ChunkTask* task) {
  if (task->level == PackLevel::kBest) {
    CompressChunkBest(task);
    return;
  }
  // The fixed layout fixes the chunks and their properties, not how hard the encoder
  // looks for matches: level 9 with the longest match length made the peer bench's
  // text 3.2 % and its DLLs 1.2 % smaller than level 5, for a fifth more packing time.
  LzmaEncodeSettings settings = EncoderSettings(*task);
  settings.dictionarySize = package::kDictionarySize;
  settings.level = 9;
  settings.niceLength = kLongestMatch;
  std::uint8_t encodedProps[kPropsSize];
  EncodeChunk(task, settings, encodedProps);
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

}  // namespace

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

}  // namespace packer
