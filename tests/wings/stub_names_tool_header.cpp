// A stub library's source that names the tool's branding header: its include root is not
// among the stub's, so this must not compile.
#include "branding/Identity.h"

int WingsProbe() { return static_cast<int>(sizeof(branding::Identity)); }
