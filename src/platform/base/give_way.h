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
//
// A wait that is a blocking system call rather than a wait on fd() (the
// port's blocking read) is made between BeginBlockingCall and
// EndBlockingCall: a request meanwhile also sends the thread the kick
// signal (thread_kick.h), which ends the call with EINTR.  A request made
// before the call begins is seen by BeginBlockingCall; one made in the
// instant between that look and the call itself only ends the wait once
// the call returns by itself, so such a call must be bounded.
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

  // Whether a request has ended this wait (fd() is readable then).
  bool asked() const;

  // Marks the thread as about to block in a system call that the kick
  // signal ends; false when a request has ended this wait already (the
  // call is not to be made).  Each true is followed by EndBlockingCall
  // once the call has returned.
  bool BeginBlockingCall();
  void EndBlockingCall();

 private:
  int fd_;
};

}  // namespace platform
