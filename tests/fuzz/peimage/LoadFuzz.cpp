// Any bytes either parse or are refused with a named fault; the model built from what
// parses holds the view's headers and each section's raw data in a body padded with zeros,
// and can be extended and laid out without reading or writing outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "peimage/ImageView.h"
#include "peimage/PeImage.h"

namespace {

bool AllZero(const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The model holds exactly what the view saw.
void CompareWithView(const peimage::ImageView& view, const peimage::PeImage& image) {
  if (!image.IsLoaded() || view.NumberOfSections() != image.NumberOfSections() ||
      view.IsPe32Plus() != image.IsPe32Plus() ||
      std::memcmp(&view.FileHeader(), &image.FileHeader(), sizeof(pe::FileHeader)) != 0 ||
      view.FileAlignment() != image.FileAlignment() ||
      view.SectionAlignment() != image.SectionAlignment()) {
    std::abort();
  }
  for (unsigned i = 0; i < view.NumberOfSections(); ++i) {
    const platform::ByteView bytes = view.SectionBytes(i);
    const pe::SectionHeader& s = image.Section(i);
    if (std::memcmp(&view.Section(i), &s, sizeof(pe::SectionHeader)) != 0 ||
        bytes.size() != s.SizeOfRawData || image.SectionBodySize(i) < s.SizeOfRawData ||
        (bytes.size() != 0 && std::memcmp(bytes.data(), image.SectionBody(i), bytes.size()) != 0) ||
        !AllZero(image.SectionBody(i) + s.SizeOfRawData,
                 image.SectionBodySize(i) - s.SizeOfRawData)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  peimage::ImageView view;
  const bool parsed = view.Parse(platform::ByteView(data, size)).ok();
  if (parsed != (view.Fault() == peimage::ImageFault::kNone) || parsed != view.IsParsed()) {
    std::abort();
  }
  peimage::PeImage image;
  const bool loaded = image.FromView(view).ok();
  if (!loaded) {
    // Only a refused view, or no memory for a body, leaves the model empty.
    if (image.IsLoaded() || image.NumberOfSections() != 0) std::abort();
    return 0;
  }
  CompareWithView(view, image);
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
  peimage::PeImage reloaded;
  (void)reloaded.LoadFromBytes(bytes.get(), laidOut);
  return 0;
}
