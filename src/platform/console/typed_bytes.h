// SPDX-License-Identifier: MIT
// The bytes typed at the console, each with the time it arrived.  Internal
// to the platform layer; the keyboard services (keyboard.h) decode their
// keys from here.
//
// A thread of the layer's own reads the keyboard as bytes come (unless the
// keyboard thread holds the console, see AwaitTypedBytes) and keeps
// them, so that a byte's time is when it reached the console, not when a
// keyboard call happened to read it: Esc and a key typed after it stay
// two keys though a transfer looks at the keyboard only every few seconds.
// The thread starts with the first use (LockTypedBytes), never from a
// static initialiser, and runs for the rest of the process.  It takes no
// signal but SIGTTIN (so that a read from the background stops the process
// as it would stop any reader) and those of a fault, so the process's
// signals and the thread suspension go to the program's threads.
//
// On a keyboard that is no terminal the input may end; a terminal that
// hangs up (a read reports its end or EIO) ends the program as SIGHUP does,
// from this thread.  When the buffer is full the thread stops reading until
// keys are taken; what is typed meanwhile waits in the terminal.
//
// Every call but LockTypedBytes is made with the lock it returned.  A
// thread stopped for good (platform.h) may hold that lock; nothing at the
// end of the process takes it.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>
#include <mutex>

#include "platform/base/os2types.h"

namespace platform {

using TypedLock = std::unique_lock<std::mutex>;

// Puts the console in raw mode (once), starts the reading thread unless it
// runs, and takes the buffer's lock.
TypedLock LockTypedBytes();

// The keyboard's clock, in milliseconds: it keeps pace with the monotonic
// clock while the console is watched, and stands while it is not (the
// buffer is full, or the threads are busy elsewhere), so that bytes that
// waited in the console because the program was not reading come, on this
// clock, together with those before them.  Gaps and pauses between keys
// are measured on it; never goes back.
long long TypedClockMs(const TypedLock& lock);

// The bytes typed and not yet taken, oldest first, when each came on the
// keyboard's clock (TypedClockMs, not decreasing), and when each was read
// (MonotonicMs).  Valid until the lock is let go or the bytes are dropped.
struct TypedView {
  const UCHAR* bytes;
  const long long* arrivedMs;
  const long long* readMs;
  std::size_t len;
};
TypedView TypedBytes(const TypedLock& lock);

// Takes the first n bytes of the view away.
void DropTypedBytes(const TypedLock& lock, std::size_t n);

enum class TypedInput {
  Open,    // more may come
  Ended,   // a keyboard that is no terminal has ended: no byte will come
  Failed,  // the console could not be read; told once per failure
};
TypedInput TypedInputState(const TypedLock& lock);

// Waits until a byte comes, the input ends or fails, or the keyboard's
// clock reaches untilMs (-1: no limit); may also return early.  On a
// terminal the waiting thread looks at the console itself and reads what
// comes, stamped as it comes: a key typed while the keyboard is waited for
// needs no hand-over between threads.  From then on that thread holds the
// console: the reading thread sleeps, neither watching the console nor
// woken by its keys, so that the caller can send a key and come back to
// wait for the next with no other thread stirring.  While it holds the
// console and is not waiting here, nobody watches it and the keyboard's
// clock stands.
void AwaitTypedBytes(TypedLock& lock, long long untilMs);

// The keyboard thread goes elsewhere (a command, a prompt being drawn, a
// transfer): the reading thread watches the console again at once, so that
// keys typed meanwhile keep their times.  A look without waiting
// (CatchUpTypedBytes) and a wait that the reading thread has to serve do
// this themselves.
void LeaveTypedBytes(const TypedLock& lock);

// The same, without the lock, for a thread about to wait for something
// else that may last (a write the line does not take at once); costs
// nothing while the console is not held.
void WatchConsoleMeanwhile();

// Waits until the bytes the console holds now, typed but not yet read by
// the thread, are in the buffer (a few milliseconds at most): a look
// without waiting then sees every key typed before it.
void CatchUpTypedBytes(TypedLock& lock);

// Drops every byte typed so far: those in the buffer and those the console
// still holds.  Returns false when the console refused.
bool FlushTypedBytes(const TypedLock& lock);

}  // namespace platform
