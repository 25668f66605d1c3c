// Bytes per second of the CRC-32's table path and of the path Crc32Update takes (the
// carry-less folding where the processor has it), on one buffer of random bytes, and
// each one's share of the unpacking engine's decode time for that much data.
// Usage: crc32_bench [MIB (170)] [RUNS (5)] [DECODE_SECONDS (2.3)]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Crc32Paths.h"
#include "package/Crc32.h"

namespace {

std::uint32_t ByTables(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return ~package::crc32_paths::TableUpdate(~crc, data, size);
}

// The best of `runs` passes over the buffer, in seconds; the CRC goes to `crc` so that the
// work cannot be dropped.
double BestSeconds(std::uint32_t (*update)(std::uint32_t, const std::uint8_t*, std::size_t),
                   const std::vector<std::uint8_t>& bytes, int runs, std::uint32_t& crc) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    crc = update(0, bytes.data(), bytes.size());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 170;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const double decodeSeconds = argc > 3 ? std::atof(argv[3]) : 2.3;
  std::vector<std::uint8_t> bytes(mib << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  std::printf("%zu MiB, best of %d, folding %s; share of %.2f s decode\n", mib, runs,
              package::crc32_paths::FoldingAvailable() ? "available" : "not available",
              decodeSeconds);
  std::uint32_t tables = 0;
  std::uint32_t chosen = 0;
  const double tableSeconds = BestSeconds(ByTables, bytes, runs, tables);
  const double chosenSeconds = BestSeconds(package::Crc32Update, bytes, runs, chosen);
  const double size = static_cast<double>(bytes.size());
  std::printf("  tables       %8.0f MB/s  %.3f s  %5.2f %%\n", size / tableSeconds / 1e6,
              tableSeconds, 100 * tableSeconds / decodeSeconds);
  std::printf("  Crc32Update  %8.0f MB/s  %.3f s  %5.2f %%\n", size / chosenSeconds / 1e6,
              chosenSeconds, 100 * chosenSeconds / decodeSeconds);
  if (tables != chosen) {
    std::printf("the two paths disagree: %08x and %08x\n", static_cast<unsigned>(tables),
                static_cast<unsigned>(chosen));
    return 1;
  }
  return 0;
}
