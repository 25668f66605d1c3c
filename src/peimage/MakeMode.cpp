#include "app/Modes.h"

// Make mode arrives with the image writer.
bool RunMakeMode(const CCmdLineParser&) { return false; }
