/*
 * Gives each payload slot its section name and folder, row 0 being kInstallerSlot.
 */
#include "payload/Slots.h"

#include "contract/Contract.h"

namespace payload {

const PayloadSlot kPayloadSlots[kPayloadSlotCount] = {
    {contract::kInitSection, contract::kInstallDataFolder},
    {contract::kPacketSection, contract::kProductDataFolder},
};

}  // namespace payload
