// The task pool: one task per chunk of every layout tried, compressed by workers that
// take the largest first, with the progress of all of them reported as one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PackStream.h"
#include "package/PackageFormat.h"
#include "packer/Packer.h"
#include "platform/result.h"

namespace packer {

struct ChunkTask;

// What every task of one run reports its progress into.
struct ProgressShared {
  const PackOptions* options;
  const ChunkTask* tasks;
  std::size_t taskCount;
  std::uint64_t total;
  std::atomic<std::uint64_t> lastPercent;
};

// One chunk of one layout: what to read, and what its encoder made of it.
struct ChunkTask {
  ProgressShared* shared = nullptr;
  const PackSource* source = nullptr;
  std::uint64_t start = 0;
  std::uint32_t size = 0;
  bool writeEndMarker = false;
  PackLevel level = PackLevel::kDefault;
  std::atomic<std::uint64_t> done{0};
  std::unique_ptr<ChunkOutput> output;
  std::uint8_t props[package::kPropsSize] = {};
  std::vector<FilePiece> pieces;
  platform::Result result = platform::Result::Failure(platform::kErrorInvalidData, "compressing");
  std::string failedPath;
};

// The five tasks of `source` from `tasks` on, their outputs in `spool`.
void InitTasks(ChunkTask* tasks, const PackSource& source, ProgressShared& shared, Spool& spool,
               bool writeEndMarker);

// Compresses every task with at most `jobs` encoders at once, this thread among them.
void RunTasks(ChunkTask* tasks, std::size_t count, unsigned jobs);

}  // namespace packer
