#include "postinstall/PostInstall.h"

namespace postinstall {

// The actions start a Windows browser, rewrite shell links and ping through WinINet;
// natively there is nothing of that to act on.
void RunPostInstallActions(const char*, PostInstallInputs, PostInstallReport*) {}

}  // namespace postinstall
