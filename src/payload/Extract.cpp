#include "payload/Extract.h"

#include "peimage/ImageFile.h"

namespace payload {

platform::Result ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                                  ExtractionReport& report) {
  report = ExtractionReport{};
  // Mapped where the system keeps a mapped file whole, read once elsewhere; the packages
  // are decoded from those bytes.
  peimage::ImageFile image;
  report.load = image.Open(imagePath);
  if (!report.load) return report.load;
  report.dispatch = sequential ? DispatchSlotsSequential(image.View(), baseFolder, &ExtractSlot)
                               : DispatchSlotsThreaded(image.View(), baseFolder, &ExtractSlot);
  for (const platform::Result& slot : report.dispatch.result) {
    if (!slot) return slot;
  }
  return platform::Success();
}

}  // namespace payload
