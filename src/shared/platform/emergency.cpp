#include "platform/emergency.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<EmergencyCleanupFn> registeredCleanup{nullptr};
std::atomic<const char*> registeredPath{nullptr};
std::atomic<bool> cleanupStarted{false};

}  // namespace

EmergencyCleanupScope::EmergencyCleanupScope(EmergencyCleanupFn cleanup, const char* path)
    : previousCleanup_(registeredCleanup.load()), previousPath_(registeredPath.load()) {
  // The function is cleared while the path changes, so that no reader pairs the new
  // function with the old path.
  registeredCleanup.store(nullptr);
  registeredPath.store(path);
  registeredCleanup.store(cleanup);
}

EmergencyCleanupScope::~EmergencyCleanupScope() {
  registeredCleanup.store(nullptr);
  registeredPath.store(previousPath_);
  registeredCleanup.store(previousCleanup_);
}

void RunEmergencyCleanup() {
  if (cleanupStarted.exchange(true)) return;
  const EmergencyCleanupFn cleanup = registeredCleanup.load();
  if (cleanup != nullptr) cleanup(registeredPath.load());
}

}  // namespace platform
