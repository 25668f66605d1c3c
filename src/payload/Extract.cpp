#include "payload/Extract.h"

#include "peimage/PeImage.h"

namespace payload {

platform::Result ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                                  ExtractionReport& report) {
  report = ExtractionReport{};
  PeImage image;
  report.load = image.Load(imagePath);
  if (!report.load) return report.load;
  report.dispatch = sequential ? DispatchSlotsSequential(image, baseFolder, &ExtractSlot)
                               : DispatchSlotsThreaded(image, baseFolder, &ExtractSlot);
  for (const platform::Result& slot : report.dispatch.result) {
    if (!slot) return slot;
  }
  return platform::Success();
}

}  // namespace payload
