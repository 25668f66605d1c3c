// The assembly: the tasks of every layout run, the smaller of two layouts chosen, and
// header, chunk table and compressed chunks written to the package's sink; and the
// packer's entry points.
#include "packer/Packer.h"

#include <cstring>
#include <memory>

#include "PackStream.h"
#include "PackerSupport.h"
#include "TaskPool.h"
#include "package/Crc32.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace packer {

namespace {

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
