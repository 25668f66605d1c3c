// Extracting an installer: what unpack mode and the tool share.
#pragma once

#include <cstdint>

#include "package/UnpackPackage.h"
#include "payload/Dispatch.h"
#include "platform/result.h"

namespace payload {

struct ExtractionReport {
  platform::Result load;  // the image's load, when it failed
  DispatchResult dispatch;
  // For each slot found: its package's size, and what its unpacking took.
  std::uint64_t packageBytes[kPayloadSlotCount] = {};
  package::UnpackReport unpacked[kPayloadSlotCount];
};

// Loads `imagePath` and extracts its slots below `baseFolder` with ExtractSlot. Success
// when the image loaded and every slot that it carries was extracted completely; the
// report says which step failed. When a slot fails, what the run created in every slot is
// removed, and what was there before stays.
platform::Result ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                                  ExtractionReport& report);

}  // namespace payload
