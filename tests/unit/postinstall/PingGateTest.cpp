/*
 * Checks that PingGate admits one request at a time: TryBeginRequest fails until EndRequest frees
 * the gate, and after Close it keeps failing, even once the request under way has ended.
 */
#include <gtest/gtest.h>

#include "postinstall/UsagePing.h"

namespace {

using postinstall::PingGate;

TEST(PingGate, RequestsStartOneAtATimeUntilClosed) {
  PingGate gate;
  ASSERT_TRUE(gate.TryBeginRequest());
  EXPECT_FALSE(gate.TryBeginRequest()) << "a second request while one is under way";
  gate.EndRequest();
  ASSERT_TRUE(gate.TryBeginRequest());
  gate.EndRequest();
  gate.Close();
  EXPECT_FALSE(gate.TryBeginRequest());
}

TEST(PingGate, ClosingDuringARequestStopsTheNextOne) {
  PingGate gate;
  ASSERT_TRUE(gate.TryBeginRequest());
  gate.Close();
  gate.EndRequest();  // the request under way ends after the limit
  EXPECT_FALSE(gate.TryBeginRequest());
}

}  // namespace
