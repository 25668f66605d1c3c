// Payload dispatch: finds each slot's section in an image file's view and hands its package
// to the unpacking engine, one thread per slot or one slot after the other.
#pragma once

#include <cstdint>

namespace peimage {
class ImageView;
}

struct SlotWorkItem;
using WorkRoutine = std::uint32_t (*)(SlotWorkItem* item);

struct SlotWorkItem {
  std::uint32_t slotIndex;
  const std::uint8_t* package;  // the section body behind its size word
  std::uint32_t packageSize;    // the size word
  const char* baseFolder;       // borrowed from the mode
  // Filled by the work routine, read by the mode after the dispatcher has returned.
  bool failed;
  std::uint32_t error;  // last error of a failed extraction
  WorkRoutine routine;
};

// What a dispatch found and did, slot by slot.
struct DispatchResult {
  bool present[2] = {false, false};  // the slot had a usable section and was extracted
  bool failed[2] = {false, false};
  std::uint32_t error[2] = {0, 0};
  bool AnyFailed() const { return failed[0] || failed[1]; }
};

// What the search for a slot's package found.
enum class SlotSearch {
  kMissing,  // no section of the slot's name, or one whose size word is 0: skipped
  kFound,
  kDamaged,  // raw data under 4 bytes, or a size word beyond the section: a failed slot
};

// Finds slot `slotIndex`'s package in the first section with the slot's exact name; the
// package is the body behind the size word, as long as the size word says.
// The package points into the image file's bytes.
SlotSearch FindSlotPackage(const peimage::ImageView& image, unsigned slotIndex,
                           const std::uint8_t*& package, std::uint32_t& packageSize);

// Both dispatchers search every slot first. When a slot's section is damaged, that slot
// fails (error 13) and no slot is extracted, so nothing is started on a broken payload.
DispatchResult DispatchSlotsThreaded(const peimage::ImageView& image, const char* baseFolder,
                                     WorkRoutine routine);
DispatchResult DispatchSlotsSequential(const peimage::ImageView& image, const char* baseFolder,
                                       WorkRoutine routine);

// Builds "<base>\<dataName>\" into `out` (2048 bytes); false when it does not fit the
// shell's path joining.
bool BuildSlotFolder(const char* baseFolder, unsigned slotIndex, char* out, std::size_t outSize);

// Extracts only; 0 on success, 1 on failure.
std::uint32_t ExtractSlot(SlotWorkItem* item);
// Extracts, then runs the slot's post-extraction action on success; always 0.
std::uint32_t ExtractSlotAndAct(SlotWorkItem* item);
