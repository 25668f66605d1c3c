// Payload dispatch: finds each slot's package in an installer file, parsed into a view,
// and hands it to a work routine, one thread per slot or one slot after the other. A
// package is a range of the file, read through it on demand: nothing is copied up front.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/Slots.h"
#include "platform/byte_view.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/result.h"
#include "platform/source_range.h"

namespace peimage {
class ImageView;
}

namespace package {
class CreatedTree;
struct UnpackReport;
}  // namespace package

namespace payload {

// The work of one slot. The routine may start a program and leave it in `started`; the
// dispatch hands it on to the mode in the result.
struct SlotWorkItem {
  unsigned slotIndex = 0;
  platform::SourceRange package;     // the section body behind its size word
  const char* baseFolder = nullptr;  // borrowed from the mode
  // Where the slot's unpacking records what it created, when the caller keeps it (null:
  // the unpacking keeps its own).
  package::CreatedTree* created = nullptr;
  // Where the unpacking reports its files and chunk times, when the routine asks.
  package::UnpackReport* report = nullptr;
  void* context = nullptr;  // the dispatch's caller's, handed to the routine unchanged
  platform::Process started;
};

using WorkRoutine = platform::Result (*)(SlotWorkItem& item);

// What a dispatch found and did, slot by slot.
struct DispatchResult {
  bool present[kPayloadSlotCount] = {};  // the slot had a section with a package
  platform::Result result[kPayloadSlotCount];
  platform::Process started[kPayloadSlotCount];
  bool AnyFailed() const;
};

// Finds slot `slotIndex`'s package in the first section with the slot's exact name: the
// body behind the size word, as long as the size word says, as a range of `file` (the
// file `image` was parsed from, which must outlive the range). Success with an empty
// `package` when there is none (no such section, or a size word of 0); kErrorInvalidData
// for a damaged section (raw data under 4 bytes, or a size word beyond the section); the
// read's error when the size word cannot be read.
platform::Result FindSlotPackage(const peimage::ImageView& image, const platform::ByteSource& file,
                                 unsigned slotIndex, platform::SourceRange& package);

// Both dispatchers search every slot first. When a slot's section is damaged, that slot
// fails (error 13, or the error of the failed read) and no slot is extracted, so nothing
// is started on a broken payload.
// Whatever escapes a routine (where the build has exceptions) fails only its slot.
// `created`, when given, holds one tree per slot for the items; `context` goes to every item.
DispatchResult DispatchSlotsThreaded(const peimage::ImageView& image,
                                     const platform::ByteSource& file, const char* baseFolder,
                                     WorkRoutine routine, package::CreatedTree* created = nullptr,
                                     void* context = nullptr);
DispatchResult DispatchSlotsSequential(const peimage::ImageView& image,
                                       const platform::ByteSource& file, const char* baseFolder,
                                       WorkRoutine routine, package::CreatedTree* created = nullptr,
                                       void* context = nullptr);

// Builds "<base>\<dataName>\" into `out` (at least platform::kShellPathMax bytes);
// kErrorFilenameExcedRange when it does not fit the shell's path joining.
platform::Result BuildSlotFolder(const char* baseFolder, unsigned slotIndex, char* out,
                                 std::size_t outSize);

// Unpacks the item's package into its slot folder, which `slotFolder` receives.
constexpr std::size_t kSlotFolderBuffer = platform::kPathBuffer;
platform::Result ExtractSlotInto(const SlotWorkItem& item, char (&slotFolder)[kSlotFolderBuffer]);
// The routine of unpack mode and the tool: extracts only.
platform::Result ExtractSlot(SlotWorkItem& item);

}  // namespace payload
