#include "payload/Extract.h"

#include "package/CreatedTree.h"
#include "peimage/ImageFile.h"

namespace payload {

namespace {

// ExtractSlot, noting the slot's figures in the caller's report.
platform::Result ExtractAndReport(SlotWorkItem& item) {
  auto& report = *static_cast<ExtractionReport*>(item.context);
  report.packageBytes[item.slotIndex] = item.package.Size();
  item.report = &report.unpacked[item.slotIndex];
  return ExtractSlot(item);
}

}  // namespace

platform::Result ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                                  ExtractionReport& report) {
  report = ExtractionReport{};
  // Only the headers are read here; the engine reads each package through the open file.
  peimage::ImageFile image;
  report.load = image.Open(imagePath);
  if (!report.load) return report.load;
  // One run's slots stand or fall together: when one fails, what the others created goes
  // as well (each failed slot removed its own already).
  package::CreatedTree created[kPayloadSlotCount];
  report.dispatch = sequential ? DispatchSlotsSequential(image.View(), image.Source(), baseFolder,
                                                         &ExtractAndReport, created, &report)
                               : DispatchSlotsThreaded(image.View(), image.Source(), baseFolder,
                                                       &ExtractAndReport, created, &report);
  for (const platform::Result& slot : report.dispatch.result) {
    if (slot) continue;
    for (package::CreatedTree& tree : created) tree.RemoveCreated();
    return slot;
  }
  return platform::Success();
}

}  // namespace payload
