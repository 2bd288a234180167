// SPDX-License-Identifier: MIT
// The console's bytes with their arrival times, read by a thread of their
// own (see typed_bytes.h).
//
// The buffer is one array of bytes and two of times, with the bytes not yet
// taken in [start, end); the reader appends at the end, the keyboard
// services take from the start, both under one mutex.
//
// The console is watched by one thread at a time.  The keyboard thread,
// once it has looked at the console itself (AwaitTypedBytes), holds it
// until it goes elsewhere (LeaveTypedBytes, WatchConsoleMeanwhile, a look
// without waiting): the reader sleeps meanwhile, so that a key wakes the
// keyboard thread alone, and the key's way from the console to the line
// has no other thread in it.
//
// The keyboard's clock (TypedClockMs) runs only while a thread of the
// layer waits in a poll of the console: then a byte that comes wakes it at
// once, and the clock's time at the wake-up is when the byte came.  While no
// thread watches (the buffer is full, a thread was woken and has not read
// yet, the keyboard thread holding the console sends a key, the reader
// retries), the clock stands: bytes that
// waited in the console meanwhile are read as having come together with
// what came before them, so a wait of the program's own never puts a gap
// between them, never ends a run, a paste or an answer, and never lets an
// Esc in them stand apart as a key.
#include "platform/console/typed_bytes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "platform/base/console_mode.h"
#include "platform/base/io.h"
#include "platform/base/threads.h"

namespace platform {
namespace {

constexpr std::size_t kCapacity = 4096;
// A full buffer is read into again once this much room is free, not for
// every byte taken (a long answer is taken byte by byte).
constexpr std::size_t kReadRoom = 256;
// A read of the console that failed is tried again after this.
constexpr ULONG kFailureRetryMs = 100;
// The longest a look without waiting waits for bytes the console already
// holds: the reading thread takes them within microseconds when it runs.
constexpr long long kCatchUpMs = 20;
// The reading thread's stack: it keeps nothing large on it.
constexpr std::size_t kReaderStack = 256 * 1024;

struct Typed {
  std::mutex mutex;
  std::condition_variable arrived;  // bytes came, or the input ended or failed
  std::condition_variable room;     // bytes were taken
  std::size_t start = 0;
  std::size_t end = 0;
  bool ended = false;
  bool failed = false;
  bool readerRunning = false;
  // The reading thread's descriptor that never waits (OpenWithoutWaiting),
  // or -1; set once before the thread starts reading.
  std::atomic<int> readFd{-1};
  // The keyboard thread holds the console: it has looked at it itself
  // (AwaitTypedBytes) and has not gone elsewhere since (LeaveTypedBytes).
  // The reading thread leaves the console to it meanwhile and sleeps on
  // `handedBack`, so that a key wakes one thread, not two.  Set and cleared
  // under the buffer's lock; read without it only as a hint.
  std::atomic<bool> keyboardHolds{false};
  std::condition_variable handedBack;  // keyboardHolds was cleared
  // The reading thread waits for the console: whatever was typed is in
  // the buffer or is waking it, so a look without waiting needs no system
  // call of its own to find out.
  std::atomic<bool> readerWaiting{false};
  // The keyboard's clock, under a lock of its own (a thread about to poll
  // or just woken takes it without the buffer's): the threads in a poll of
  // the console, the monotonic time the clock has stood so far, since when
  // it stands (with no watcher), and the latest time it has told.
  std::mutex clockMutex;
  int watchers = 0;
  long long stoodMs = 0;
  long long standsSinceMs = MonotonicMs();
  long long toldMs = 0;
  // Last, so that the fields above share a page with the first bytes.  Not
  // zeroed: only [start, end) is ever read, and pages never written are
  // never made resident (the times alone take 64 KiB).
  std::array<UCHAR, kCapacity> bytes;
  std::array<long long, kCapacity> arrivedMs;  // on the keyboard's clock
  std::array<long long, kCapacity> readMs;     // MonotonicMs when read
};

// Made at the first use and never destroyed: a thread stopped for good may
// still be inside it when the process ends.
Typed& TheTyped() {
  static Typed* const typed = new Typed;
  return *typed;
}

std::size_t Room(const Typed& t) { return kCapacity - (t.end - t.start); }

// The keyboard's clock at the monotonic time nowMs (see above), never
// going back.  Called with clockMutex held.
long long ClockAt(Typed& t, long long nowMs) {
  const long long at = (t.watchers > 0 ? nowMs : t.standsSinceMs) - t.stoodMs;
  t.toldMs = std::max(t.toldMs, at);
  return t.toldMs;
}

// A thread is about to wait in a poll of the console: the clock runs.
void StartWatching(Typed& t) {
  const std::lock_guard<std::mutex> clock(t.clockMutex);
  if (t.watchers++ == 0) t.stoodMs += std::max(0LL, MonotonicMs() - t.standsSinceMs);
}

// A thread's poll of the console ended at wokeMs (MonotonicMs): the clock
// stands from then unless another still watches.  Returns the clock's time
// at wokeMs: what the poll found came by then.
long long StopWatching(Typed& t, long long wokeMs) {
  const std::lock_guard<std::mutex> clock(t.clockMutex);
  const long long at = ClockAt(t, wokeMs);
  if (--t.watchers == 0) t.standsSinceMs = wokeMs;
  return at;
}

// Moves the bytes not yet taken to the front, so that the room is all at
// the end.
void Compact(Typed& t) {
  if (t.start == 0) return;
  const std::size_t n = t.end - t.start;
  std::memmove(t.bytes.data(), t.bytes.data() + t.start, n);
  std::memmove(t.arrivedMs.data(), t.arrivedMs.data() + t.start, n * sizeof(long long));
  std::memmove(t.readMs.data(), t.readMs.data() + t.start, n * sizeof(long long));
  t.start = 0;
  t.end = n;
}

// A console terminal that has hung up ends the program as the hang-up
// signal does: no key will ever come, and the port must not stay held.
[[noreturn]] void ConsoleHungUp() { EndAsSignal(SIGHUP); }

// Whether the terminal reports a hang-up (a read of 0 bytes is also what a
// cooked terminal gives for Ctrl-D).
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

enum class Outcome { Some, Nothing, Ended, Failed, StoodAside };

// What a read() of the console that returned r means.  A terminal is known
// as one from the start: one that has hung up no longer says it is one.
Outcome Judge(ssize_t r, int fd, bool terminal) {
  if (r > 0) return Outcome::Some;
  if (r == 0) {
    if (!terminal) return Outcome::Ended;
    if (HungUp(fd)) ConsoleHungUp();
    return Outcome::Nothing;  // Ctrl-D on a console still cooked: no key
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Nothing;
  if (errno == EIO) {
    if (terminal) ConsoleHungUp();
    return Outcome::Ended;
  }
  return Outcome::Failed;
}

// Keeps n bytes just read into the room at the end, come by arrivedMs on
// the keyboard's clock (StopWatching) and read now.  The caller wakes the
// waiting keyboard services once it has let the lock go, so that the woken
// thread does not at once wait for the lock.
void Append(Typed& t, std::size_t n, long long arrivedMs) {
  const auto at = static_cast<std::ptrdiff_t>(t.end);
  // Never before the bytes ahead of them: a thread that woke earlier may
  // read after one that woke later.
  if (t.end > t.start) arrivedMs = std::max(arrivedMs, t.arrivedMs[t.end - 1]);
  std::fill_n(t.arrivedMs.begin() + at, n, arrivedMs);
  std::fill_n(t.readMs.begin() + at, n, MonotonicMs());
  t.end += n;
}

// A descriptor of its own for the console terminal, open without waiting,
// so that a read of it under the lock can never block (a flush that came
// between the look and the read may have taken the bytes), and no question
// of how much waits is needed first.  -1 when the keyboard is no terminal
// or cannot be opened again so.
int OpenWithoutWaiting(int fd, bool terminal) {
  if (!terminal) return -1;
  std::array<char, 128> name{};
  if (ttyname_r(fd, name.data(), name.size()) != 0) return -1;
  return open(name.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Reads what the console has.  On a descriptor that does not wait
// (readFd, see above) the read is made under the lock: a flush, which takes
// the lock too, then drops every byte that came before it.  Otherwise, when
// the console tells how much waits (FIONREAD), the read is made under the
// lock as well; else (the end of a pipe, a hang-up, Ctrl-D on a cooked
// console, or a device that cannot tell) one read outside the lock.
Outcome ReadSome(Typed& t, int fd, int readFd, bool terminal, long long arrivedMs) {
  std::size_t room = 0;
  {
    TypedLock lock(t.mutex);
    if (t.keyboardHolds.load(std::memory_order_relaxed)) return Outcome::StoodAside;
    Compact(t);
    room = Room(t);
    int waiting = 0;
    ssize_t r = -1;
    if (readFd >= 0) {
      r = read(readFd, t.bytes.data() + t.end, room);
    } else if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
      r = read(fd, t.bytes.data() + t.end, std::min(room, static_cast<std::size_t>(waiting)));
    }
    if (readFd >= 0 || waiting > 0) {
      const Outcome o = Judge(r, fd, terminal);
      if (o == Outcome::Some) Append(t, static_cast<std::size_t>(r), arrivedMs);
      lock.unlock();
      if (o == Outcome::Some) t.arrived.notify_all();
      return o;
    }
  }
  std::array<UCHAR, 256> scratch{};
  const ssize_t r = read(fd, scratch.data(), std::min(room, scratch.size()));
  const Outcome o = Judge(r, fd, terminal);
  if (o != Outcome::Some) return o;
  {
    const TypedLock lock(t.mutex);
    Compact(t);  // room only grows while the lock is let go: the bytes fit
    std::memcpy(t.bytes.data() + t.end, scratch.data(), static_cast<std::size_t>(r));
    Append(t, static_cast<std::size_t>(r), arrivedMs);
  }
  t.arrived.notify_all();
  return o;
}

void* ReadLoop(void*) {
  Typed& t = TheTyped();
  const int fd = KeyboardFd();
  const bool terminal = KeyboardIsTerminal();
  const int readFd = t.readFd.load();
  for (;;) {
    {
      // While the keyboard thread holds the console the reader sleeps here
      // without a time-out, not in a poll of the console: a key then wakes
      // only the thread that reads it.  The clock stays with the keyboard
      // thread's looks meanwhile.
      TypedLock lock(t.mutex);
      for (;;) {
        if (Room(t) < kReadRoom)
          t.room.wait(lock);
        else if (t.keyboardHolds.load(std::memory_order_relaxed))
          t.handedBack.wait(lock);
        else
          break;
      }
    }
    Outcome o = Outcome::Failed;
    StartWatching(t);
    t.readerWaiting.store(true, std::memory_order_release);
    const WaitResult waited = WaitFor(fd, false, -1);
    t.readerWaiting.store(false, std::memory_order_release);
    const long long arrivedMs = StopWatching(t, MonotonicMs());
    if (waited != WaitResult::Failed) {
      // The keyboard thread took the console while this poll waited: it
      // reads the bytes, and this thread goes to sleep until it hands the
      // console back.  The lock is not even asked for then, so that the
      // keyboard thread never waits for it.
      o = t.keyboardHolds.load(std::memory_order_relaxed) ? Outcome::StoodAside
                                                          : ReadSome(t, fd, readFd, terminal, arrivedMs);
    }
    if (o == Outcome::Some || o == Outcome::Nothing || o == Outcome::StoodAside) continue;
    {
      const TypedLock lock(t.mutex);
      if (o == Outcome::Ended)
        t.ended = true;
      else
        t.failed = true;
      t.arrived.notify_all();
    }
    if (o == Outcome::Ended) {
      StartWatching(t);  // nothing more can come: the clock runs for good
      return nullptr;
    }
    DosSleep(kFailureRetryMs);
  }
}

// Starts the reading thread, detached.  Every signal but SIGTTIN and those
// of a fault is blocked in it (see typed_bytes.h): a read from the
// background must stop the process, and with SIGTTIN blocked it would fail
// with EIO instead, which reads as a hang-up; a fault must still reach the
// handler that puts the console back.
bool StartReader() {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  for (int sig : {SIGTTIN, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, sig);
  (void)pthread_sigmask(SIG_BLOCK, &all, &previous);  // cannot fail for SIG_BLOCK and a valid set
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    // A smaller stack than the default is only a saving: refused, the
    // default serves.
    (void)pthread_attr_setstacksize(&attr, kReaderStack);
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    ShareOneHeap();
    started = started && pthread_create(&thread, &attr, ReadLoop, nullptr) == 0;
    (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised attribute
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // cannot fail for a set it gave
  return started;
}

}  // namespace

TypedLock LockTypedBytes() {
  (void)ConsoleEnterRaw();  // a console that refused has said so; keys then stay line-buffered
  Typed& t = TheTyped();
  TypedLock lock(t.mutex);
  if (!t.readerRunning) {
    if (t.readFd.load() < 0) t.readFd.store(OpenWithoutWaiting(KeyboardFd(), KeyboardIsTerminal()));
    t.readerRunning = StartReader();
    // Not started (a thread limit, say): the console cannot be read for now,
    // and the next call tries again.
    if (!t.readerRunning) t.failed = true;
  }
  return lock;
}

TypedView TypedBytes(const TypedLock&) {
  Typed& t = TheTyped();
  return TypedView{t.bytes.data() + t.start, t.arrivedMs.data() + t.start, t.readMs.data() + t.start, t.end - t.start};
}

void DropTypedBytes(const TypedLock&, std::size_t n) {
  Typed& t = TheTyped();
  const bool wasShort = Room(t) < kReadRoom;
  t.start += std::min(n, t.end - t.start);
  if (t.start == t.end) t.start = t.end = 0;
  if (wasShort && Room(t) >= kReadRoom) t.room.notify_all();
}

TypedInput TypedInputState(const TypedLock&) {
  Typed& t = TheTyped();
  if (t.failed) {
    t.failed = false;
    return TypedInput::Failed;
  }
  return t.ended ? TypedInput::Ended : TypedInput::Open;
}

namespace {

// Waits for bytes by looking at the console itself, and reads them: a key
// typed while the keyboard thread waits for it reaches it with no hand-over
// between threads.  The reading thread sleeps meanwhile (ReadLoop).
// The bytes came when the look ended, on the keyboard's clock.
void LookForBytes(Typed& t, TypedLock& lock, int readFd, int timeoutMs) {
  const int fd = KeyboardFd();
  t.keyboardHolds.store(true, std::memory_order_relaxed);
  lock.unlock();
  StartWatching(t);
  const WaitResult w = WaitFor(fd, false, timeoutMs);
  const long long arrivedMs = StopWatching(t, MonotonicMs());
  lock.lock();
  if (w == WaitResult::Ready || w == WaitResult::Hangup) {
    Compact(t);
    const ssize_t r = read(readFd, t.bytes.data() + t.end, Room(t));
    const Outcome o = Judge(r, fd, true);
    if (o == Outcome::Some) Append(t, static_cast<std::size_t>(r), arrivedMs);
    if (o == Outcome::Failed) t.failed = true;
    if (o == Outcome::Ended) t.ended = true;
  }
  if (w == WaitResult::Failed) t.failed = true;
  // The console stays held: the keyboard thread's caller sends the key and
  // comes back to look again, and the reader is not woken for that.
}

// The keyboard thread goes elsewhere: the reading thread watches the
// console again.  Called with the buffer's lock; returns whether the
// reading thread is to be woken (it may sleep for the keyboard thread).
bool GiveUpTheConsole(Typed& t) {
  if (!t.keyboardHolds.load(std::memory_order_relaxed)) return false;
  t.keyboardHolds.store(false, std::memory_order_relaxed);
  return true;
}

// The same, waking the reading thread at once, for a caller that keeps the
// lock: the woken reader waits for it until the caller lets it go, which
// it does soon (it returns, or waits itself).  Once per hand-back, never
// per key.
void HandBack(Typed& t) {
  if (GiveUpTheConsole(t)) t.handedBack.notify_all();
}

}  // namespace

long long TypedClockMs(const TypedLock&) {
  Typed& t = TheTyped();
  const std::lock_guard<std::mutex> clock(t.clockMutex);
  return ClockAt(t, MonotonicMs());
}

void AwaitTypedBytes(TypedLock& lock, long long untilMs) {
  Typed& t = TheTyped();
  if (t.failed) return;
  const int readFd = t.readFd.load();
  // While the clock runs it keeps pace with the monotonic one; while it
  // stands, the wait ends early enough to look again.
  const long long left = untilMs < 0 ? -1 : untilMs - TypedClockMs(lock);
  if (untilMs >= 0 && left <= 0) return;
  if (readFd >= 0 && !t.ended && Room(t) >= kReadRoom) {
    LookForBytes(t, lock, readFd, left < 0 ? -1 : static_cast<int>(std::min<long long>(left, 1 << 30)));
    return;
  }
  // The reading thread brings the bytes (or the room is short, and it
  // waits for the room to be made).
  HandBack(t);
  if (untilMs < 0) {
    if (!t.ended) t.arrived.wait(lock);
    return;
  }
  t.arrived.wait_for(lock, std::chrono::milliseconds(left));
}

void LeaveTypedBytes(const TypedLock&) { HandBack(TheTyped()); }

void WatchConsoleMeanwhile() {
  Typed& t = TheTyped();
  // A hint read without the lock: only the keyboard thread sets it, and
  // that is the thread that calls this before its long waits.
  if (!t.keyboardHolds.load(std::memory_order_relaxed)) return;
  TypedLock lock(t.mutex);
  const bool wake = GiveUpTheConsole(t);
  lock.unlock();  // woken after, so that the reader does not wait for the lock
  if (wake) t.handedBack.notify_all();
}

void CatchUpTypedBytes(TypedLock& lock) {
  Typed& t = TheTyped();
  // A look without waiting is made from elsewhere (a transfer between its
  // blocks): the reading thread watches the console in between.
  HandBack(t);
  const int fd = KeyboardFd();
  long long until = -1;  // the clock is read only when there is something to wait for
  // A transfer looks once per block: while the reading thread waits for
  // the console there is nothing to catch up with, and no poll is made.
  while (!t.ended && !t.failed && Room(t) >= kReadRoom && !t.readerWaiting.load(std::memory_order_acquire) &&
         WaitFor(fd, false, 0) == WaitResult::Ready) {
    if (until < 0) until = MonotonicMs() + kCatchUpMs;
    const long long left = until - MonotonicMs();
    if (left <= 0) return;
    t.arrived.wait_for(lock, std::chrono::milliseconds(left));
  }
}

bool FlushTypedBytes(const TypedLock&) {
  Typed& t = TheTyped();
  t.start = t.end = 0;
  t.room.notify_all();
  if (t.ended) return true;
  const int fd = KeyboardFd();
  // A terminal drops its input queue at once; otherwise (a pipe, or a
  // terminal that refuses) read away what is waiting now.
  if (isatty(fd) == 1 && tcflush(fd, TCIFLUSH) == 0) return true;
  // Bounded, so that a writer that never stops cannot hold the caller here.
  std::array<UCHAR, 4096> scratch{};
  for (int i = 0; i < 256; ++i) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return true;
    const ssize_t r = read(fd, scratch.data(), std::min(scratch.size(), static_cast<std::size_t>(waiting)));
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return r == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO;  // an end: nothing left to drop
  }
  return true;
}

}  // namespace platform
