// SPDX-License-Identifier: MIT
// A thread's wait for one descriptor to become readable by a deadline, made
// for a loop that waits on the same descriptor again and again (the port's
// reads).  Internal to the platform layer.
//
// A poll with a time-out arms and cancels a kernel timer on every call; on
// a line that brings a byte at a time that is one timer for every byte, a
// good part of the byte's whole cost.  Here each thread keeps a set of its
// own (epoll) that watches the descriptor, the thread's wake descriptor and
// a timer of its own.  The timer is set again only when a wait needs an
// earlier deadline than it holds; a timer that goes off before the wait's
// own deadline (it was set by an earlier wait) is set to that deadline and
// the wait goes on.  So a read loop sets it about once per time-out, and a
// wait that its byte ends costs one system call.
//
// The descriptor is watched under a key (the device's generation): a new
// key, or a new descriptor, starts a fresh set, so that nothing of an
// earlier device behind the same number is watched on.  Where the set
// cannot be had (no descriptor to spare, a kind of file it cannot watch)
// the wait is a plain WaitFor.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstdint>

#include "platform/base/io.h"

namespace platform {

// Waits until fd is readable (Ready; Hangup when it reports only a hang-up
// or an error) or until the monotonic clock (MonotonicMs) reads untilMs
// (TimedOut).  With a wake descriptor (>= 0) the wait also ends, with Woken,
// once that one is readable and fd is not; wakeFd is the thread's own and
// the same for each of its waits (give_way.h).  Failed when the wait itself
// failed.
WaitResult WaitReadable(int fd, std::uint32_t key, long long untilMs, int wakeFd);

}  // namespace platform
