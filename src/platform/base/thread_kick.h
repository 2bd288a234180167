// SPDX-License-Identifier: MIT
// Ending another thread's blocking system call: a signal of the platform's
// own, sent to that one thread, whose handler does nothing and which is
// installed without SA_RESTART, so that the call it meets returns EINTR.
// Internal to the platform layer.
//
// A thread that is to be kicked out of a call installs the handler first
// (PrepareKick) and then says it is in such a call; a kicker sends
// KickThread only to a thread that said so.  A kick that comes just before
// the call begins is lost: the call runs its course (the caller bounds it).
// A kick that lands on any other call of the thread ends that one with
// EINTR, which every call the platform makes retries or reports.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>

namespace platform {

// Installs the signal's handler, once per process; false when it cannot be
// had (no kick is then sent, and the caller must not count on one).
bool PrepareKick();

// Sends the signal to the thread with kernel id tid of this process.  A
// thread that has ended is nothing to kick.
void KickThread(pid_t tid);

}  // namespace platform
