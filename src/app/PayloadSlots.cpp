#include "app/PayloadSlots.h"

#include "peimage/PayloadSections.h"

#ifdef _WIN32
#define SETUPKIT_ACTION(fn) &fn
#else
#define SETUPKIT_ACTION(fn) nullptr
#endif

const PayloadSlot kPayloadSlots[kPayloadSlotCount] = {
    {kPayloadSectionNames[0], "install_data", SETUPKIT_ACTION(LaunchInstaller)},
    {kPayloadSectionNames[1], "cv3_data", SETUPKIT_ACTION(SignalProductReady)},
};
