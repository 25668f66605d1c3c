/*
 * Runs WaitForBrowserStart on two events and checks the text it appends to each entry of the ping
 * list. The suffix is &css=1 when the data event is set while the process handle is unsignalled,
 * &css=0 when the process handle is signalled, and &css=-1 when the wait itself fails.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "postinstall/BrowserStart.h"

namespace {

using postinstall::PingList;
using postinstall::WaitForBrowserStart;

// Events stand in for the browser's process handle: both are waitable the same way.
struct Event {
  explicit Event(bool manualReset, bool set)
      : handle(CreateEventA(nullptr, manualReset, set, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  // A copy would close the same handle a second time.
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE handle;
};

TEST(WaitForBrowserStart, EventSetWhileTheBrowserRunsGivesOne) {
  Event process(true, false);
  Event dataInit(false, true);
  PingList pings{"http://h/a?x=1", "", "http://h/c"};
  WaitForBrowserStart(process.handle, dataInit.handle, pings);
  // The suffix is joined as plain text: an empty entry becomes "&css=1", and an address without a
  // query gets no '?'.
  EXPECT_EQ(pings, (PingList{"http://h/a?x=1&css=1", "&css=1", "http://h/c&css=1"}));
  // The wait consumed the auto-reset event.
  EXPECT_EQ(WaitForSingleObject(dataInit.handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WaitForBrowserStart, EndedBrowserWinsOverASetEvent) {
  Event process(true, true);
  Event dataInit(false, true);
  PingList pings{"a"};
  WaitForBrowserStart(process.handle, dataInit.handle, pings);
  EXPECT_EQ(pings, PingList{"a&css=0"});
}

TEST(WaitForBrowserStart, MissingEventMakesTheWaitFail) {
  Event process(true, false);
  PingList pings{"a", "b"};
  const DWORD before = GetTickCount();
  WaitForBrowserStart(process.handle, nullptr, pings);
  // Unsigned subtraction gives the right span even if the tick count wraps between the two calls.
  EXPECT_LT(GetTickCount() - before, 5000u) << "a failed wait must not sit out the time limit";
  EXPECT_EQ(pings, (PingList{"a&css=-1", "b&css=-1"}));
}

TEST(WaitForBrowserStart, EmptyListStaysEmpty) {
  Event process(true, true);
  Event dataInit(false, false);
  PingList pings;
  WaitForBrowserStart(process.handle, dataInit.handle, pings);
  EXPECT_TRUE(pings.empty());
}

}  // namespace
