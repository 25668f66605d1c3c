#include "app/PayloadSlots.h"

#ifdef _WIN32
#define SETUPKIT_ACTION(fn) &fn
#else
#define SETUPKIT_ACTION(fn) nullptr
#endif

const PayloadSlot kPayloadSlots[kPayloadSlotCount] = {
    {".init", "install_data", SETUPKIT_ACTION(LaunchInstaller)},
    {".packet", "cv3_data", SETUPKIT_ACTION(SignalProductReady)},
};
