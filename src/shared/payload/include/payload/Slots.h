// The payload table: which sections carry packages and where each goes below the base
// folder. The order matters: the installer-side slot comes first, so it is started first
// and, one slot after the other, extracted and acted on before the product is begun.
#pragma once

namespace payload {

struct PayloadSlot {
  const char* sectionName;
  const char* dataName;
};

constexpr unsigned kPayloadSlotCount = 2;
constexpr unsigned kInstallerSlot = 0;
constexpr unsigned kProductSlot = 1;
extern const PayloadSlot kPayloadSlots[kPayloadSlotCount];

}  // namespace payload
