// The usage ping: every address of the ping list is requested once, in order, from a
// thread of its own; the answers are not read.
#pragma once

#include "postinstall/PingList.h"

namespace postinstall {

// Decides, race-free, whether the ping thread may still start a request. The coordinator
// closes the gate when its time limit is over; from then on no request starts, while one
// already under way is left to finish or fail by itself.
class PingGate {
 public:
  // Called by the ping thread before and after each request.
  bool TryBeginRequest();
  void EndRequest();
  // Called by the coordinator; no request starts after it returns.
  void Close();

 private:
  volatile long state_ = 0;  // kOpen, kRequesting or kClosed
};

// Requests each entry that is a ping address (IsPingAddress) through WinINet, loaded from
// System32 once when there is one, one root handle per request, while the gate allows it.
// Returns the thread exit code 0.
unsigned long SendPings(const PingList& pings, PingGate& gate);

}  // namespace postinstall
