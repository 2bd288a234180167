// SPDX-License-Identifier: MIT
// The two low-level I/O helpers every part of this layer uses: one that
// writes a whole buffer, one that waits for a descriptor with a time-out.
// Internal to the platform layer.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

namespace platform {

enum class WaitResult {
  Ready,     // the descriptor is ready for the operation asked for
  TimedOut,  // the time-out passed first
  Hangup,    // the far side is gone (POLLHUP/POLLERR/POLLNVAL)
  Failed,    // poll itself failed
  Woken,     // the wake descriptor became readable first
};

// Waits until fd is readable (or writable, with forWrite) for at most
// timeoutMs milliseconds (-1: no limit).  EINTR restarts the wait with the
// time that is left.  With a wake descriptor (>= 0) the wait also ends,
// with Woken, once that one is readable and fd is not ready.
WaitResult WaitFor(int fd, bool forWrite, int timeoutMs, int wakeFd = -1);

// Writes all n bytes to fd, retrying short writes and EINTR; on a
// non-blocking descriptor EAGAIN waits for the descriptor without limit.
// Returns true when every byte was written, false on the first error.
bool WriteAll(int fd, const void* buf, std::size_t n);

// Milliseconds from a monotonic clock.
long long MonotonicMs();

}  // namespace platform
