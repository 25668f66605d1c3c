// A last clean-up for a run that ends where nothing can be unwound: the stub is built
// without exceptions, so a failed allocation ends the process at once. What the run
// created is removed by the one clean-up registered at that moment, run at most once.
#pragma once

namespace platform {

using EmergencyCleanupFn = void (*)(const char* path);

// Registers `cleanup(path)` for the scope's lifetime; `path` must outlive the scope.
// Only one is registered at a time: a later scope replaces it until it ends.
class EmergencyCleanupScope {
 public:
  EmergencyCleanupScope(EmergencyCleanupFn cleanup, const char* path);
  ~EmergencyCleanupScope();
  EmergencyCleanupScope(const EmergencyCleanupScope&) = delete;
  EmergencyCleanupScope& operator=(const EmergencyCleanupScope&) = delete;

 private:
  EmergencyCleanupFn previousCleanup_;
  const char* previousPath_;
};

// Runs the registered clean-up, if any, the first time it is called in the process;
// later calls (another thread failing, or a failure inside the clean-up) return at once.
void RunEmergencyCleanup();

}  // namespace platform
