// SPDX-License-Identifier: MIT
// Waits that give way to a requester of a semaphore the waiting thread
// holds.  Internal to the platform layer.
//
// A thread that holds a semaphore (DosSemRequest) and then waits for
// something else -- the receive loop holds the screen's semaphore across
// its port read -- would keep a requester of that semaphore waiting for as
// long as its own wait lasts: a prompt would show only once a quiet line's
// read time-out had passed.  A wait made inside a GiveWayScope ends as soon
// as another thread asks for a semaphore the waiting thread holds: the
// scope's descriptor becomes readable then, or at once when one is asked
// for already.  Each request ends one wait only: a holder that keeps the
// semaphore after giving way (an XModem receive holds the screen's while the
// receive loop asks for it) waits in full from then on, until another
// request comes.  The wait returns with what it has; the requester gets the
// semaphore once the holder releases it.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

namespace platform {

class GiveWayScope {
 public:
  GiveWayScope();
  ~GiveWayScope();
  GiveWayScope(const GiveWayScope&) = delete;
  GiveWayScope& operator=(const GiveWayScope&) = delete;

  // Readable once a semaphore the thread holds is asked for; -1 when no
  // descriptor could be had (the wait then runs its course).
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
