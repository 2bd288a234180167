// SPDX-License-Identifier: MIT
#include "platform/serial_driver/serial_io.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/base/errors.h"
#include "platform/base/give_way.h"
#include "platform/base/io.h"
#include "platform/console/typed_bytes.h"
#include "platform/serial_driver/port_return.h"
#include "platform/serial_driver/serial_port.h"

namespace platform {
namespace {

// A failed device is reported no sooner than this, even with a zero
// time-out, so that a caller retrying at once still cannot spin flat out.
constexpr long long kMinFailureWaitMs = 10;
// With writes that wait without limit, a failed device is reported after this.
constexpr long long kUnlimitedWriteFailureWaitMs = 1000;
// How often a write that finds no room tries again (see SerialWrite).
constexpr int kWriteRetryMs = 10;
// The most a write leaves queued between the port and the wire.
constexpr int kMaxQueued = kWriterBound;

long long CentisecondsToMs(USHORT cs) { return static_cast<long long>(cs) * 10; }

int RemainingMs(long long deadline) {
  const long long left = deadline - MonotonicMs();
  return left <= 0 ? 0 : static_cast<int>(left);  // at most 655350 ms: fits
}

// Sleeps until the monotonic clock reads deadlineMs.  Used where the device
// has failed and poll on it would return at once.
void SleepUntil(long long deadlineMs) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadlineMs / 1000);
  ts.tv_nsec = static_cast<long>((deadlineMs % 1000) * 1000000);
  // MonotonicMs reads CLOCK_MONOTONIC, so an absolute sleep on it lands on
  // the deadline; EINTR (a signal) sleeps on, anything else cannot happen
  // for a valid time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

enum class Chunk {
  Data,    // some bytes came
  Empty,   // nothing there yet
  Failed,  // the device failed (I/O error, or end of file: the line hung up)
};

Chunk ReadChunk(const DeviceOps& ops, Device dev, BYTE* p, std::size_t n, std::size_t* got) {
  for (;;) {
    const ssize_t r = ops.read(dev, p, n);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return Chunk::Data;
    }
    if (r == 0) return Chunk::Failed;  // raw mode keeps VTIME nonzero: 0 only after a hang-up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Chunk::Empty;
    return Chunk::Failed;
  }
}

// How much of n bytes a write may hand the device while `queued` bytes
// still wait in its output queue: the queue is kept at most kMaxQueued.
std::size_t RoomBelowBound(int queued, std::size_t n) {
  if (queued >= kMaxQueued) return 0;
  const std::size_t room = static_cast<std::size_t>(kMaxQueued - std::max(queued, 0));
  return std::min(n, room);
}

// How long the bytes waiting in the device's output queue need on the line.
long long WireMs(int queued, unsigned charTimeUs) {
  if (queued <= 0) return 0;
  return (static_cast<long long>(queued) * charTimeUs + 999) / 1000;
}

// What a write that found no room knows of the line's progress.
struct WriteProgress {
  long long lastProgress = -1;  // when the line last took a byte; -1: just now
  int lastQueued = -1;          // the output queue at the last look; -1 not looked
};

enum class RoomWait {
  TryAgain,  // write again
  TimedOut,  // the line took nothing for the whole write time-out
  Failed,    // the device failed
};

// Waits a little for room in the device.  The queue is at its bound
// (atBound), or the device itself has no room.  A terminal reports room
// for writing only once its output queue has drained far (below 256
// bytes), which on a slow line takes much longer than the write time-out,
// while write() already takes bytes as soon as any room is free.  So the
// write is tried again every few milliseconds.  A queue that shrank means
// the line sent bytes: that is progress too.  And the bytes still queued
// are given the time they need on the line before the time-out counts: a
// USB adapter frees room in whole transfer blocks (64 bytes take 2 s at
// 300 bit/s), so room can come long after the line took a byte.
// timeoutMs -1: writes wait without limit.
RoomWait WaitForRoom(const SerialPort& port, const DeviceOps& ops, Device dev, bool atBound, long long timeoutMs,
                     WriteProgress* w) {
  const int queued = ops.outq(dev);
  const long long now = MonotonicMs();
  if (w->lastProgress < 0 || (w->lastQueued >= 0 && queued < w->lastQueued)) w->lastProgress = now;
  w->lastQueued = queued;
  const unsigned charTimeUs = port.charTimeUs.load(std::memory_order_relaxed);
  const long long deadline = w->lastProgress + std::max(timeoutMs, 0LL) + WireMs(queued, charTimeUs);
  if (timeoutMs >= 0 && now >= deadline) return RoomWait::TimedOut;
  const int slice = timeoutMs < 0 ? kWriteRetryMs : std::min(kWriteRetryMs, RemainingMs(deadline));
  if (atBound) {
    // The device would take more (poll would return at once): sleep while
    // the line sends about half the bound.
    SleepUntil(now + std::clamp<long long>(WireMs(queued - kMaxQueued / 2, charTimeUs), 1, std::max(slice, 1)));
    return RoomWait::TryAgain;
  }
  const WaitResult r = WaitFor(dev.fd, true, slice);
  return r == WaitResult::Ready || r == WaitResult::TimedOut ? RoomWait::TryAgain : RoomWait::Failed;
}

// The wait of a read that has found nothing yet, until the monotonic clock
// reads `until` (the end of its time-out), on the device of `generation`.
// A read that returns as soon as anything is there may also return with
// nothing before its time-out: it gives way to a thread that asks for a
// semaphore the caller holds (the receive loop's, wanted for a prompt),
// through *giveWay, made at its first wait.  The bytes it has not read stay
// in the device, in order.  Such a read waits and reads in the kind's one
// step (waitAndRead), which on a terminal is one blocking read(); its bytes
// come back in *got.  A normal-mode read (a transfer's whole block) waits
// here and reads afterwards, and runs its course.
//
// The wait arms no timer of its own (readable_wait.h): on a line that brings
// a byte every few milliseconds, every byte ends a wait.
WaitResult WaitForBytes(const DeviceOps& ops, Device dev, std::uint32_t generation, BYTE mode, long long until,
                        std::optional<GiveWayScope>* giveWay, BYTE* p, std::size_t n, std::size_t* got) {
  *got = 0;
  if (mode != DCB_READ_MODE_WAIT_FOR_SOMETHING) return ops.waitReadable(dev, generation, until, -1);
  if (!*giveWay) giveWay->emplace();
  return ops.waitAndRead(dev, generation, until, &**giveWay, p, n, got);
}

// Whether this thread's last read filled all it asked for: in a burst the
// next bytes are there already, and one read() takes them; after a read
// that took what there was (a paced line gives a byte or a few at a time)
// the next read waits first, which is what an empty read() would lead to
// anyway.
thread_local bool t_lastReadFilled = true;

}  // namespace

USHORT SerialRead(SerialPort& port, int fd, void* buf, USHORT cb, USHORT* got) {
  *got = 0;
  if (cb == 0) return 0;
  BYTE* const p = static_cast<BYTE*>(buf);
  const BYTE mode = port.timeoutFlags.load(std::memory_order_relaxed) & DCB_READ_MODE_MASK;
  const long long timeoutMs = CentisecondsToMs(port.readTimeoutCs.load(std::memory_order_relaxed));
  // The read is tried before any wait after a read that filled its count:
  // in a burst the bytes are there and one read() takes them, while a wait
  // first would add a poll to every chunk.  After a read that took what
  // there was, and after each part of a normal-mode read, it waits first:
  // an empty read() would only lead to the same wait.  For the same reason
  // the clock is read only once the read has to wait: the time-out then runs
  // from that moment, within microseconds of the call or of the last byte.
  long long start = -1;     // when the call first had to wait
  long long deadline = -1;  // -1: the time-out starts at the next wait
  const auto deadlineNow = [&] {
    if (deadline < 0) {
      const long long now = MonotonicMs();
      if (start < 0) start = now;
      deadline = now + timeoutMs;
    }
    return deadline;
  };
  std::size_t total = 0;
  bool failed = false;
  std::optional<GiveWayScope> giveWay;  // made at the first wait
  bool readNow = t_lastReadFilled || mode == DCB_READ_MODE_NO_WAIT;
  while (total < cb) {
    const PortLink link = LoadLink(port);
    if (link.state != PortState::Open) {
      // Lost: wait for the device to come back (never on the descriptor,
      // which is the placeholder, or the new device after a swap that a
      // poll begun before it would not see).
      if (total > 0 || !PortWaitForReturn(port, deadlineNow())) {
        failed = total == 0;
        break;
      }
      continue;
    }
    if (readNow) {
      std::size_t n = 0;
      const Chunk c = ReadChunk(OpsOf(port), DeviceOf(port, fd), p + total, cb - total, &n);
      if (c == Chunk::Data) {
        total += n;
        ClearStatus(port, COM_STATUS_DEVICE_ERROR);
        if (mode != DCB_READ_MODE_NORMAL) break;  // wait-for-something and no-wait take what is there
        deadline = -1;                            // normal mode: the time-out restarts with every byte
        readNow = false;
        continue;
      }
      if (c == Chunk::Failed) {
        // The device failed (or this was the descriptor of an earlier one):
        // the loop goes on waiting for it; what came before is delivered.
        DeclarePortLost(port, link.generation);
        continue;
      }
      if (mode == DCB_READ_MODE_NO_WAIT) break;
    }
    std::size_t n = 0;
    const WaitResult w = WaitForBytes(OpsOf(port), DeviceOf(port, fd), link.generation, mode, deadlineNow(), &giveWay,
                                      p + total, cb - total, &n);
    if (n > 0) {
      total += n;  // wait-for-something mode: what came is the read's
      ClearStatus(port, COM_STATUS_DEVICE_ERROR);
      break;
    }
    // Ready with nothing read: a normal-mode read reads now, a wait-for-something read waits again.
    readNow = mode != DCB_READ_MODE_WAIT_FOR_SOMETHING;
    if (w == WaitResult::Ready) continue;
    if (w == WaitResult::TimedOut || w == WaitResult::Woken) break;
    DeclarePortLost(port, link.generation);  // hang-up, or poll itself failed
  }
  *got = static_cast<USHORT>(total);
  t_lastReadFilled = total == cb;
  if (!failed) return 0;
  SetStatus(port, COM_STATUS_DEVICE_ERROR);
  SleepUntil(std::max(deadlineNow(), start + kMinFailureWaitMs));
  return ERROR_READ_FAULT;
}

USHORT SerialWrite(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put) {
  *put = 0;
  if (cb == 0) return 0;
  const BYTE* const p = static_cast<const BYTE*>(buf);
  const bool unlimited = (port.timeoutFlags.load(std::memory_order_relaxed) & DCB_NO_WRITE_TIMEOUT) != 0;
  const long long timeoutMs = CentisecondsToMs(port.writeTimeoutCs.load(std::memory_order_relaxed));
  // When the line last took a byte, or -1: a byte went just now.  The
  // clock is read only once the write has to wait, so a write the line
  // takes at once costs no clock read; the time the wait begins is within
  // microseconds of the last byte taken.
  WriteProgress progress;
  long long lostSince = -1;  // when this write found the port lost
  std::size_t total = 0;
  // Not WriteAll: this write gives up once the line has taken nothing for a
  // whole write time-out, and must count what went out.
  while (total < cb) {
    const PortLink link = LoadLink(port);
    if (link.state != PortState::Open) {
      // Lost: wait for the device to come back within the write time-out
      // (a second for writes without one), then go on with the new device.
      const long long now = MonotonicMs();
      if (progress.lastProgress < 0) progress.lastProgress = now;
      if (lostSince < 0) lostSince = now;
      const long long until =
          unlimited ? lostSince + kUnlimitedWriteFailureWaitMs : std::max(progress.lastProgress + timeoutMs, now);
      WatchConsoleMeanwhile();  // keys typed during the wait keep their times
      if (PortWaitForReturn(port, until)) continue;
      *put = static_cast<USHORT>(total);
      // The port is gone, not slow: a write time-out seen before the loss
      // (a server that stopped reading, then dropped) is no longer the state.
      ClearStatus(port, COM_STATUS_WRITE_TIMEOUT);
      SetStatus(port, COM_STATUS_DEVICE_ERROR);
      SleepUntil(std::max(until, now + kMinFailureWaitMs));
      return ERROR_WRITE_FAULT;
    }
    lostSince = -1;
    const DeviceOps& ops = OpsOf(port);
    const Device dev = DeviceOf(port, fd);
    const std::size_t room = RoomBelowBound(ops.outq(dev), cb - total);
    const bool atBound = room == 0;
    bool full = atBound;
    if (!full) {
      const ssize_t w = ops.write(dev, p + total, room);
      if (w > 0) {
        total += static_cast<std::size_t>(w);
        progress = WriteProgress{};  // the time-out runs from the last byte taken
        ClearStatus(port, COM_STATUS_DEVICE_ERROR);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      full = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (full) {
      // A key's write that has to wait: the console is watched meanwhile,
      // so that keys typed during the wait keep their times.
      WatchConsoleMeanwhile();
      const RoomWait r = WaitForRoom(port, ops, dev, atBound, unlimited ? -1 : timeoutMs, &progress);
      if (r == RoomWait::TimedOut) {
        *put = static_cast<USHORT>(total);
        SetStatus(port, COM_STATUS_WRITE_TIMEOUT);
        return total > 0 && !PortKeepsWrites(port) ? ERROR_WRITE_FAULT : ERROR_SEM_TIMEOUT;
      }
      if (r == RoomWait::TryAgain) continue;
    }
    // An I/O error, a hang-up, or a write that took nothing: the device
    // failed (or this was the descriptor of an earlier one); the loop waits
    // for it to come back.
    DeclarePortLost(port, link.generation);
  }
  *put = static_cast<USHORT>(total);
  ClearStatus(port, COM_STATUS_WRITE_TIMEOUT);
  return PortKeepsWrites(port) ? USHORT{0} : ERROR_WRITE_FAULT;
}

bool SerialWriteAtOnce(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put) {
  *put = 0;
  if (cb == 0) return true;  // as SerialWrite: nothing to do, the status stays
  // A device not yet known to keep what it takes: SerialWrite says so.
  if (LoadLink(port).state != PortState::Open || !PortKeepsWrites(port)) return false;
  const DeviceOps& ops = OpsOf(port);
  const Device dev = DeviceOf(port, fd);
  const std::size_t room = RoomBelowBound(ops.outq(dev), cb);
  if (room == 0) return false;  // the queue is at its bound: SerialWrite waits for room
  ssize_t w = -1;
  do {
    w = ops.write(dev, buf, room);
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return false;  // no room, or an error that SerialWrite meets again and handles
  *put = static_cast<USHORT>(w);
  ClearStatus(port, COM_STATUS_DEVICE_ERROR);
  if (*put < cb) return false;
  ClearStatus(port, COM_STATUS_WRITE_TIMEOUT);
  return true;
}

USHORT SerialFlushOutput(SerialPort& port, int fd) {
  if (LoadLink(port).state != PortState::Open) return 0;
  return OpsOf(port).flush(DeviceOf(port, fd)) ? USHORT{0} : ERROR_NOT_SUPPORTED;
}

}  // namespace platform
