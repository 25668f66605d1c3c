#include "payload/Extract.h"

#include "peimage/ImageFile.h"

namespace payload {

platform::Result ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                                  ExtractionReport& report) {
  report = ExtractionReport{};
  // Only the headers are read here; the engine reads each package through the open file.
  peimage::ImageFile image;
  report.load = image.Open(imagePath);
  if (!report.load) return report.load;
  report.dispatch =
      sequential ? DispatchSlotsSequential(image.View(), image.Source(), baseFolder, &ExtractSlot)
                 : DispatchSlotsThreaded(image.View(), image.Source(), baseFolder, &ExtractSlot);
  for (const platform::Result& slot : report.dispatch.result) {
    if (!slot) return slot;
  }
  return platform::Success();
}

}  // namespace payload
