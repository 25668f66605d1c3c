// The likeness sketch: which files are alike enough to share a dictionary window, and
// the orders --best tries their contents in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packer/Packer.h"

namespace packer {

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
unsigned Resemblance(const Sketch& a, const Sketch& b);

// `files` grouped by kind, in their given order within a kind: files of one folder are
// more alike than files of one name.
std::vector<std::size_t> GroupedByKind(const std::vector<PackEntry>& entries,
                                       std::vector<std::size_t> files);

// `files` (in entry order) in a walk that goes from each file to the one most alike among
// those not yet placed, so that files worth one dictionary window end up side by side and a
// cut between two chunks falls where little is alike. Where nothing is alike, or the next
// file in entry order is as alike as any, the walk goes on in entry order; the first of
// equals wins, so the order is the same on every run.
std::vector<std::size_t> ResemblanceOrder(const std::vector<std::size_t>& files,
                                          const std::vector<Sketch>& sketches);

}  // namespace packer
