#include "app/Modes.h"

// Install mode arrives with the payload dispatch.
bool RunInstallMode(const CCmdLineParser&) { return false; }
