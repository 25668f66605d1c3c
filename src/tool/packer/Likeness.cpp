#include "Likeness.h"

#include <algorithm>
#include <string>

#include "PackerSupport.h"

namespace packer {

namespace {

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

// Below this many shared sketch values two files are not taken for alike, and the walk
// keeps to entry order, which holds the files of one folder together.
constexpr unsigned kMinResemblance = 4;
// The walk compares every remaining file at each step, in time that grows with the square
// of the count; past this many files the order stays as it is.
constexpr std::size_t kMaxResemblanceFiles = 16384;

}  // namespace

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

std::vector<std::size_t> GroupedByKind(const std::vector<PackEntry>& entries,
                                       std::vector<std::size_t> files) {
  std::vector<std::string> kinds(entries.size());
  for (const std::size_t i : files) kinds[i] = KindOf(entries[i].name);
  std::stable_sort(files.begin(), files.end(),
                   [&kinds](std::size_t a, std::size_t b) { return kinds[a] < kinds[b]; });
  return files;
}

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

}  // namespace packer
