#include "app/InstallMode.h"

// Replaced by the post-install coordinator when it lands.
void RunPostInstallActionsHook(const char*) {}
