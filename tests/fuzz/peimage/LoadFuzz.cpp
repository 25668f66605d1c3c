// Any bytes either load or are refused; what loads can be extended and laid out without
// reading or writing outside a buffer. The read-only view takes the same bytes and must
// reach the same verdict and see the same sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "peimage/ImageView.h"
#include "peimage/PeImage.h"

namespace {

void CompareWithView(const std::uint8_t* data, std::size_t size, const PeImage& image) {
  peimage::ImageView view;
  const bool parsed = view.Parse(platform::ByteView(data, size)).ok();
  if (parsed != image.IsLoaded() || view.NumberOfSections() != image.NumberOfSections()) {
    std::abort();
  }
  for (unsigned i = 0; i < view.NumberOfSections(); ++i) {
    const platform::ByteView bytes = view.SectionBytes(i);
    if (std::memcmp(&view.Section(i), &image.Section(i), sizeof(SectionHeader)) != 0 ||
        bytes.size() != image.Section(i).SizeOfRawData ||
        (bytes.size() != 0 && std::memcmp(bytes.data(), image.SectionBody(i), bytes.size()) != 0)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeImage image;
  const bool loaded = image.LoadFromBytes(data, size).ok();
  CompareWithView(data, size, image);
  if (!loaded) {
    if (image.IsLoaded() || image.NumberOfSections() != 0) std::abort();
    return 0;
  }
  for (unsigned i = 0; i < image.NumberOfSections(); ++i) {
    if (image.SectionBodySize(i) < image.Section(i).SizeOfRawData) std::abort();
  }
  // The last bytes pick a section size, so that the fuzzer steers appending too.
  std::uint32_t extra = 0;
  if (size >= 4) extra = static_cast<std::uint32_t>(data[size - 1]) << 8 | data[size - 2];
  // Refusals are fine here; only what is accepted must lay out and load again.
  (void)image.AddSection(".init", extra);
  (void)image.AddSection(".packet", extra * 3);

  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t laidOut = 0;
  if (!image.Layout(bytes, laidOut)) return 0;
  // A laid-out image is aligned: a second layout must give the same bytes.
  std::unique_ptr<std::uint8_t[]> again;
  std::uint32_t againSize = 0;
  if (!image.Layout(again, againSize) || againSize != laidOut) std::abort();
  for (std::uint32_t i = 0; i < laidOut; ++i) {
    if (bytes[i] != again[i]) std::abort();
  }
  PeImage reloaded;
  (void)reloaded.LoadFromBytes(bytes.get(), laidOut);
  return 0;
}
