// The run lock and the product mutex wait end when another holder keeps them: Windows only.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/run_lock.h"

namespace {

// Holds the lock from another thread until `release` is signalled, as another run would.
struct Holder {
  std::string name;
  HANDLE held = nullptr;
  HANDLE release = nullptr;
};

std::uint32_t HoldLock(void* arg) {
  auto* holder = static_cast<Holder*>(arg);
  platform::RunLock lock;
  if (lock.Acquire(holder->name.c_str(), 0) != platform::LockWait::kTaken) return 1;
  ::SetEvent(holder->held);
  ::WaitForSingleObject(holder->release, INFINITE);
  return 0;
}

std::string UniqueName(const char* what) {
  return std::string("setupkit-test.") + what + "." + std::to_string(::GetCurrentProcessId());
}

TEST(RunLock, AnotherHolderKeepsItOnlyUntilTheLimitAndTheLockIsTakenOnceFree) {
  Holder holder{UniqueName("lock"), ::CreateEventA(nullptr, TRUE, FALSE, nullptr),
                ::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  platform::Thread thread;
  ASSERT_TRUE(thread.Start(&HoldLock, &holder));
  ASSERT_EQ(::WaitForSingleObject(holder.held, 30000), WAIT_OBJECT_0);
  {
    platform::RunLock lock;
    EXPECT_EQ(lock.Acquire(holder.name.c_str(), 100), platform::LockWait::kBusy);
    // The product mutex exists while it is held: the wait for it to go ends unmet.
    EXPECT_TRUE(platform::NamedMutexExists(holder.name.c_str()));
    EXPECT_FALSE(platform::WaitUntilNamedMutexIsGone(holder.name.c_str(), 10, 100));
    ::SetEvent(holder.release);
    EXPECT_EQ(lock.Acquire(holder.name.c_str(), 30000), platform::LockWait::kTaken);
    EXPECT_EQ(lock.Acquire(holder.name.c_str(), 0), platform::LockWait::kTaken);  // held
  }
  thread.Join();
  EXPECT_TRUE(platform::WaitUntilNamedMutexIsGone(holder.name.c_str(), 10, 30000));
  ::CloseHandle(holder.held);
  ::CloseHandle(holder.release);
}

}  // namespace
