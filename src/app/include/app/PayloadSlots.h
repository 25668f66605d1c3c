// The built-in payload table: which sections carry packages, where each goes below the
// base folder, and what install mode does once a slot is on disk. The order matters:
// the installer-side slot comes first, so it is started first and, one after the
// other, extracted and acted on before the product is begun.
#pragma once

#include <cstdint>

struct PayloadSlot {
  const char* sectionName;
  const char* dataName;
  void (*postExtract)(const char* slotFolder);  // null where install mode does not exist
};

constexpr unsigned kPayloadSlotCount = 2;
extern const PayloadSlot kPayloadSlots[kPayloadSlotCount];

// The post-extraction actions of install mode (Windows only).
void LaunchInstaller(const char* slotFolder);
void SignalProductReady(const char* slotFolder);
