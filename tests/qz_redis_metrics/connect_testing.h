#pragma once

// The loop of the connect path's tests, shared by the tests of one binary: one loop with its
// two lanes, as the agent gives them to the connection rounds.

#include <chrono>

#include "qz_redis_metrics/connect.h"
#include "support/test_loop.h"

namespace qz::redis_metrics::test_util {

inline testing::TestLoop& testLoop() {
  static testing::TestLoop t;
  return t;
}

inline Lanes lanes() {
  return Lanes{.loop = testLoop().Loop(), .local = testLoop().Local(), .http = testLoop().Http()};
}

// The test loop runs a moment: it sees a server close the idle connections it watches (a
// restart), so that the next borrow check refuses them.
inline void letTheLoopLook() { testLoop().RunFor(std::chrono::milliseconds(20)); }

}  // namespace qz::redis_metrics::test_util
