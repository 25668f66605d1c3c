#include "payload/Dispatch.h"

#include <cstring>

#include "package/CreatedTree.h"
#include "package/UnpackPackage.h"
#include "payload/Framing.h"
#include "peimage/ImageView.h"
#include "platform/guard.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace payload {

namespace {

using platform::Result;

struct Work {
  SlotWorkItem items[kPayloadSlotCount];
  bool used[kPayloadSlotCount] = {};
};

// Searches every slot and fills the items of those found. False when a slot is damaged;
// that slot is then recorded as failed in `result`.
bool FillItems(const peimage::ImageView& image, const platform::ByteSource& file,
               const char* baseFolder, package::CreatedTree* created, void* context, Work& work,
               DispatchResult& result) {
  bool sound = true;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    platform::SourceRange package;
    const Result found = FindSlotPackage(image, file, slot, package);
    if (!found) {
      result.present[slot] = true;
      result.result[slot] = found;
      sound = false;
      continue;
    }
    if (package.empty()) continue;
    SlotWorkItem& item = work.items[slot];
    item.slotIndex = slot;
    item.package = package;
    item.baseFolder = baseFolder;
    item.created = created != nullptr ? &created[slot] : nullptr;
    item.context = context;
    work.used[slot] = true;
  }
  return sound;
}

struct RunArgument {
  SlotWorkItem* item;
  WorkRoutine routine;
  Result result;
};

// Runs the routine on a slot thread or in place. Whatever escapes it (where the build has
// exceptions) fails that slot instead of ending the process.
std::uint32_t RunItem(void* raw) {
  auto* run = static_cast<RunArgument*>(raw);
  run->result = platform::GuardedCall(
      [run] { return run->routine(*run->item); },
      Result::Failure(platform::kErrorNotEnoughMemory, "Extracting the payload"));
  return run->result ? 0 : 1;
}

void Collect(SlotWorkItem& item, const Result& routineResult, DispatchResult& result) {
  result.present[item.slotIndex] = true;
  result.result[item.slotIndex] = routineResult;
  result.started[item.slotIndex] = std::move(item.started);
}

}  // namespace

bool DispatchResult::AnyFailed() const {
  for (const Result& r : result) {
    if (!r) return true;
  }
  return false;
}

Result FindSlotPackage(const peimage::ImageView& image, const platform::ByteSource& file,
                       unsigned slotIndex, platform::SourceRange& package) {
  package = platform::SourceRange();
  if (slotIndex >= kPayloadSlotCount) return platform::Success();
  // The first section of that name decides, whatever it holds.
  const int found = image.FindSection(kPayloadSlots[slotIndex].sectionName);
  if (found < 0) return platform::Success();
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  image.SectionRange(static_cast<unsigned>(found), offset, size);
  const platform::SourceRange section(file, offset, size);
  platform::SourceRange inSection;
  const Result framed = ReadFramedPackage(section, inSection);
  if (!framed || inSection.empty()) return framed;
  // The same bytes as a range of the file itself, which outlives this function.
  package = platform::SourceRange(file, offset + inSection.Offset(), inSection.Size());
  return platform::Success();
}

DispatchResult DispatchSlotsThreaded(const peimage::ImageView& image,
                                     const platform::ByteSource& file, const char* baseFolder,
                                     WorkRoutine routine, package::CreatedTree* created,
                                     void* context) {
  Work work;
  DispatchResult result;
  if (!FillItems(image, file, baseFolder, created, context, work, result)) return result;
  RunArgument runs[kPayloadSlotCount] = {};
  platform::Thread threads[kPayloadSlotCount];
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    runs[slot] = RunArgument{&work.items[slot], routine, Result()};
    if (work.used[slot] && !threads[slot].Start(&RunItem, &runs[slot])) {
      RunItem(&runs[slot]);  // no thread to be had: do the slot here
    }
  }
  platform::JoinAll(threads, kPayloadSlotCount);
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (work.used[slot]) Collect(work.items[slot], runs[slot].result, result);
  }
  return result;
}

DispatchResult DispatchSlotsSequential(const peimage::ImageView& image,
                                       const platform::ByteSource& file, const char* baseFolder,
                                       WorkRoutine routine, package::CreatedTree* created,
                                       void* context) {
  Work work;
  DispatchResult result;
  if (!FillItems(image, file, baseFolder, created, context, work, result)) return result;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    if (!work.used[slot]) continue;
    RunArgument run{&work.items[slot], routine, Result()};
    RunItem(&run);
    Collect(work.items[slot], run.result, result);
  }
  return result;
}

Result BuildSlotFolder(const char* baseFolder, unsigned slotIndex, char* out, std::size_t outSize) {
  const Result tooLong =
      Result::Failure(platform::kErrorFilenameExcedRange, "Naming the slot folder");
  if (slotIndex >= kPayloadSlotCount || outSize < platform::kShellPathMax) return tooLong;
  std::memset(out, 0, outSize);
  if (!platform::CombinePath(out, outSize, baseFolder, kPayloadSlots[slotIndex].dataName)) {
    return tooLong;
  }
  if (!platform::AddBackslash(out, outSize)) {
    out[0] = '\0';
    return tooLong;
  }
  return platform::Success();
}

Result ExtractSlotInto(const SlotWorkItem& item, char (&slotFolder)[kSlotFolderBuffer]) {
  // Never fall back to an empty or cut path: that would name the current folder or a
  // drive's root.
  const Result named =
      BuildSlotFolder(item.baseFolder, item.slotIndex, slotFolder, kSlotFolderBuffer);
  if (!named) return named;
  // The base folder is the mode's; the slot's folder and all in it are the package's.
  const std::size_t nameLength = std::strlen(kPayloadSlots[item.slotIndex].dataName) + 1;
  const package::TargetFolder target{slotFolder, std::strlen(slotFolder) - nameLength};
  return package::UnpackPackage(item.package, target, item.created, item.report);
}

Result ExtractSlot(SlotWorkItem& item) {
  char slotFolder[kSlotFolderBuffer];
  return ExtractSlotInto(item, slotFolder);
}

}  // namespace payload
