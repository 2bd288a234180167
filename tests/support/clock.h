// SPDX-License-Identifier: MIT
// Time as the tests measure it: a monotonic clock, and whole milliseconds
// since a moment, for checks that a call waited out its time-out or came
// back early.
#pragma once

#include <chrono>

namespace vtest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace vtest
