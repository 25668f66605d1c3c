// How setupkit inspect, make and build judge one slot's package: the stub's own reader
// run through inspect's bounded stream, with the entry at fault named.
#include "setupkit/SlotVerdict.h"

#include <string>

#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "payload/Dispatch.h"
#include "payload/Slots.h"
#include "platform/platform.h"
#include "platform/source_range.h"
#include "setupkit/StubChecks.h"

namespace setupkit {

namespace {

using slotreport::CheckResult;
using slotreport::EntryInfo;
using slotreport::SlotReport;
using slotreport::SlotStream;

// The reader's fault in the entry table, with the entry it found at fault named (and its
// path's length against the budget).
void NameEntryAtFault(package::PackageFault fault, const SlotStream& stream, std::size_t baseLength,
                      std::size_t targetLength, SlotReport& report) {
  if (report.checks.empty() || report.checks.back().name != "entry table") return;
  const std::string described = DescribeEntryFault(fault, report.layout.header, stream, baseLength,
                                                   targetLength, report.slot->dataName);
  report.checks.back().detail = described;
  report.fault = "entry table: " + described;
}

// Runs the package reader on one package, and keeps the entry table and names for the
// listing. The reader stops at the first fault, which is the last check recorded, or at
// a limit of inspect's (`notChecked`).
void CheckAndDecode(const platform::ByteSource& blob, unsigned slot, std::size_t baseLength,
                    SlotReport& report, bool listEntries, slotreport::Progress* progress) {
  const std::size_t targetLength = SlotTargetLength(baseLength, slot);
  package::PackageReader reader(blob, targetLength);
  SlotStream stream(report, progress);
  const package::PackageFault fault = reader.Read(stream);
  report.layout = reader.layout();
  if (fault != package::PackageFault::kNone) {
    NameEntryAtFault(fault, stream, baseLength, targetLength, report);
    return;
  }
  const package::PackageHeader& header = report.layout.header;
  report.hasSetupProgram = HasSetupProgram(header, stream);
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    package::EntryRecord e{};
    if (!package::ReadEntry(stream.Table(), i, e)) return;  // read once already
    if (e.isFile != 0) report.diskBytes += e.size;
    if (!listEntries) continue;
    // Its zero byte lies inside the window: the reader checked it.
    const char* name = reinterpret_cast<const char*>(stream.NameWindow(e).data());
    report.entries.push_back(EntryInfo{name, e.isFile != 0, e.isFile != 0 ? e.size : 0});
  }
}

}  // namespace

SlotReport InspectSlot(const peimage::ImageView& image, const platform::ByteSource& file,
                       unsigned slotIndex, std::size_t baseLength, bool listEntries,
                       slotreport::Progress* progress) {
  SlotReport report;
  report.slot = &payload::kPayloadSlots[slotIndex];
  platform::SourceRange package;
  const platform::Result found = payload::FindSlotPackage(image, file, slotIndex, package);
  report.blobSize = static_cast<std::uint32_t>(package.Size());
  if (!found || package.empty()) {
    const bool named = image.FindSection(report.slot->sectionName) >= 0;
    report.fault = found.code() != platform::kErrorInvalidData && !found
                       ? std::string("section not readable: ") + platform::ErrorText(found.code())
                   : !found
                       ? "damaged section (under 4 bytes, or size word larger than the section)"
                   : named ? "section holds no package (size word 0)"
                           : "no such section";
    return report;
  }
  report.present = true;
  // Under the budget's base folder, as the stub extracts by default.
  CheckAndDecode(package, slotIndex, baseLength, report, listEntries, progress);
  // A sound installer side without it unpacks and starts nothing.
  if (slotIndex == payload::kInstallerSlot && report.fault.empty() && !report.hasSetupProgram) {
    report.fault = NoSetupProgramText();
    report.checks.push_back(CheckResult{"setup program", report.fault, false});
  }
  return report;
}

std::string CheckSlotPackage(const platform::ByteSource& blob, unsigned slot,
                             std::size_t baseLength, bool& hasSetupProgram) {
  SlotReport report;
  report.slot = &payload::kPayloadSlots[slot];
  report.blobSize = static_cast<std::uint32_t>(blob.Size());
  report.present = true;
  CheckAndDecode(blob, slot, baseLength, report, false, nullptr);
  hasSetupProgram = report.hasSetupProgram;
  return report.fault;
}

}  // namespace setupkit
