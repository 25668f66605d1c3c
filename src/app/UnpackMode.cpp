#include "app/Modes.h"

// Unpack mode arrives with the payload dispatch.
bool RunUnpackMode(const CCmdLineParser&) { return false; }
