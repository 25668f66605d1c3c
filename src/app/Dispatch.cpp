#include "app/Dispatch.h"

#include <cstring>

#include "app/PayloadSlots.h"
#include "package/PackageFormat.h"
#include "package/UnpackPackage.h"
#include "peimage/PeImage.h"
#include "platform/guard.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kFolderBuffer = 2048;

// Searches every slot and fills the items of those found. False when a slot is damaged;
// that slot is then recorded as failed in `result`.
bool FillItems(const PeImage& image, const char* baseFolder, WorkRoutine routine,
               SlotWorkItem (&items)[kPayloadSlotCount], bool (&used)[kPayloadSlotCount],
               DispatchResult& result) {
  bool sound = true;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    const std::uint8_t* package = nullptr;
    std::uint32_t size = 0;
    const SlotSearch found = FindSlotPackage(image, slot, package, size);
    if (found == SlotSearch::kDamaged) {
      result.present[slot] = true;
      result.failed[slot] = true;
      result.error[slot] = platform::kErrorInvalidData;
      sound = false;
    }
    if (found != SlotSearch::kFound) continue;
    SlotWorkItem& item = items[slot];
    item = SlotWorkItem{};
    item.slotIndex = slot;
    item.package = package;
    item.packageSize = size;
    item.baseFolder = baseFolder;
    item.routine = routine;
    used[slot] = true;
  }
  return sound;
}

// Runs the item's routine on a slot thread or in place. Whatever escapes it (where the
// build has exceptions) fails that slot instead of ending the process.
std::uint32_t RunItem(void* raw) {
  auto* item = static_cast<SlotWorkItem*>(raw);
  std::uint32_t code = 1;
  const bool completed = platform::GuardedCall(
      [item, &code] {
        code = item->routine(item);
        return true;
      },
      false);
  if (completed) return code;
  item->failed = true;
  item->error = platform::kErrorNotEnoughMemory;
  return 1;
}

void Collect(const SlotWorkItem& item, DispatchResult& result) {
  result.present[item.slotIndex] = true;
  result.failed[item.slotIndex] = item.failed;
  result.error[item.slotIndex] = item.error;
}

// Extracts the item's slot; false (with the item marked failed) when it did not unpack
// completely. `slotFolder` receives the folder.
bool ExtractInto(SlotWorkItem* item, char* slotFolder) {
  if (!BuildSlotFolder(item->baseFolder, item->slotIndex, slotFolder, kFolderBuffer)) {
    // Never fall back to an empty or cut path: that would name the current folder or
    // a drive's root.
    item->failed = true;
    item->error = platform::kErrorFilenameExcedRange;
    return false;
  }
  const platform::Result unpacked =
      UnpackPackage(platform::ByteView(item->package, item->packageSize), slotFolder);
  if (!unpacked) {
    item->failed = true;
    item->error = unpacked.code();
    return false;
  }
  return true;
}

}  // namespace

SlotSearch FindSlotPackage(const PeImage& image, unsigned slotIndex, const std::uint8_t*& package,
                           std::uint32_t& packageSize) {
  if (slotIndex >= kPayloadSlotCount) return SlotSearch::kMissing;
  // The first section of that name decides, whatever it holds.
  const int found = image.FindSection(kPayloadSlots[slotIndex].sectionName);
  if (found < 0) return SlotSearch::kMissing;
  const unsigned i = static_cast<unsigned>(found);
  const std::uint8_t* body = image.SectionBody(i);
  std::uint32_t raw = image.Section(i).SizeOfRawData;
  if (raw > image.SectionBodySize(i)) raw = image.SectionBodySize(i);
  if (body == nullptr || raw < 4) return SlotSearch::kDamaged;
  const std::uint32_t blobSize = package::ReadU32(body);
  if (blobSize == 0) return SlotSearch::kMissing;
  if (blobSize > raw - 4) return SlotSearch::kDamaged;
  package = body + 4;
  packageSize = blobSize;
  return SlotSearch::kFound;
}

DispatchResult DispatchSlotsThreaded(const PeImage& image, const char* baseFolder,
                                     WorkRoutine routine) {
  SlotWorkItem items[kPayloadSlotCount] = {};
  bool used[kPayloadSlotCount] = {};
  DispatchResult result;
  if (!FillItems(image, baseFolder, routine, items, used, result)) return result;
  platform::Thread threads[kPayloadSlotCount];
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (used[slot] && !threads[slot].Start(&RunItem, &items[slot])) {
      RunItem(&items[slot]);  // no thread to be had: do the slot here
    }
  }
  platform::JoinAll(threads, kPayloadSlotCount);
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (used[slot]) Collect(items[slot], result);
  }
  return result;
}

DispatchResult DispatchSlotsSequential(const PeImage& image, const char* baseFolder,
                                       WorkRoutine routine) {
  SlotWorkItem items[kPayloadSlotCount] = {};
  bool used[kPayloadSlotCount] = {};
  DispatchResult result;
  if (!FillItems(image, baseFolder, routine, items, used, result)) return result;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (!used[slot]) continue;
    RunItem(&items[slot]);
    Collect(items[slot], result);
  }
  return result;
}

bool BuildSlotFolder(const char* baseFolder, unsigned slotIndex, char* out, std::size_t outSize) {
  if (slotIndex >= kPayloadSlotCount || outSize < platform::kShellPathMax) return false;
  std::memset(out, 0, outSize);
  if (!platform::CombinePath(out, outSize, baseFolder, kPayloadSlots[slotIndex].dataName)) {
    return false;
  }
  if (!platform::AddBackslash(out, outSize)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

std::uint32_t ExtractSlot(SlotWorkItem* item) {
  char slotFolder[kFolderBuffer];
  return ExtractInto(item, slotFolder) ? 0 : 1;
}

std::uint32_t ExtractSlotAndAct(SlotWorkItem* item) {
  char slotFolder[kFolderBuffer];
  if (ExtractInto(item, slotFolder)) {
    const PayloadSlot& slot = kPayloadSlots[item->slotIndex];
    if (slot.postExtract != nullptr) slot.postExtract(slotFolder);
  }
  return 0;
}
