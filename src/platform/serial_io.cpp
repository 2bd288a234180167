#include "platform/serial_io.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/com_driver.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/serial_port.h"

namespace platform {
namespace {

// A failed device is reported no sooner than this, even with a zero
// time-out, so that a caller retrying at once still cannot spin flat out.
constexpr long long kMinFailureWaitMs = 10;
// With writes that wait without limit, a failed device is reported after this.
constexpr long long kUnlimitedWriteFailureWaitMs = 1000;
// How often a write that finds no room tries again (see SerialWrite).
constexpr int kWriteRetryMs = 10;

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

Chunk ReadChunk(int fd, BYTE* p, std::size_t n, std::size_t* got) {
  for (;;) {
    const ssize_t r = read(fd, p, n);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return Chunk::Data;
    }
    if (r == 0) return Chunk::Failed;  // raw mode with VMIN 1: 0 only after a hang-up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Chunk::Empty;
    return Chunk::Failed;
  }
}

}  // namespace

USHORT SerialRead(SerialPort& port, int fd, void* buf, USHORT cb, USHORT* got) {
  *got = 0;
  if (cb == 0) return 0;
  BYTE* const p = static_cast<BYTE*>(buf);
  const BYTE mode = port.timeoutFlags.load(std::memory_order_relaxed) & kReadModeMask;
  const long long timeoutMs = CentisecondsToMs(port.readTimeoutCs.load(std::memory_order_relaxed));
  const long long start = MonotonicMs();
  long long deadline = start + timeoutMs;
  std::size_t total = 0;
  bool failed = false;
  while (total < cb) {
    std::size_t n = 0;
    const Chunk c = ReadChunk(fd, p + total, cb - total, &n);
    if (c == Chunk::Data) {
      total += n;
      ClearStatus(port, COM_STATUS_DEVICE_ERROR);
      if (mode != kReadModeNormal) break;  // wait-for-something and no-wait take what is there
      deadline = MonotonicMs() + timeoutMs;  // normal mode: the time-out restarts with every byte
      continue;
    }
    if (c == Chunk::Failed) {
      failed = true;
      break;
    }
    if (mode == kReadModeNoWait) break;
    const WaitResult w = WaitFor(fd, false, RemainingMs(deadline));
    if (w == WaitResult::Ready) continue;
    if (w == WaitResult::TimedOut) break;
    failed = true;  // hang-up, or poll itself failed
    break;
  }
  *got = static_cast<USHORT>(total);
  if (!failed) return 0;
  SetStatus(port, COM_STATUS_DEVICE_ERROR);
  if (total > 0) return 0;  // deliver what came; the next read reports the failure
  SleepUntil(std::max(deadline, start + kMinFailureWaitMs));
  return ERROR_READ_FAULT;
}

USHORT SerialWrite(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put) {
  *put = 0;
  if (cb == 0) return 0;
  const BYTE* const p = static_cast<const BYTE*>(buf);
  const bool unlimited =
      (port.timeoutFlags.load(std::memory_order_relaxed) & kTimeoutInfiniteWrite) != 0;
  const long long timeoutMs = CentisecondsToMs(port.writeTimeoutCs.load(std::memory_order_relaxed));
  long long deadline = MonotonicMs() + timeoutMs;
  std::size_t total = 0;
  // Not WriteAll: this write gives up once the line has taken nothing for a
  // whole write time-out, and must count what went out.
  while (total < cb) {
    const ssize_t w = write(fd, p + total, cb - total);
    if (w > 0) {
      total += static_cast<std::size_t>(w);
      deadline = MonotonicMs() + timeoutMs;  // the time-out runs from the last byte taken
      ClearStatus(port, COM_STATUS_DEVICE_ERROR);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A terminal reports room for writing only once its output queue has
      // drained far (below 256 bytes), which on a slow line takes much
      // longer than the write time-out, while write() already takes bytes
      // as soon as any room is free.  So the write is tried again every few
      // milliseconds, and the time-out runs from the last byte it took.
      if (!unlimited && RemainingMs(deadline) == 0) {
        *put = static_cast<USHORT>(total);
        SetStatus(port, COM_STATUS_WRITE_TIMEOUT);
        return ERROR_SEM_TIMEOUT;
      }
      const int slice = unlimited ? kWriteRetryMs : std::min(kWriteRetryMs, RemainingMs(deadline));
      const WaitResult r = WaitFor(fd, true, slice);
      if (r == WaitResult::Ready || r == WaitResult::TimedOut) continue;
    }
    // An I/O error, a hang-up, or a write that took nothing: the device failed.
    *put = static_cast<USHORT>(total);
    SetStatus(port, COM_STATUS_DEVICE_ERROR);
    const long long now = MonotonicMs();
    SleepUntil(unlimited ? now + kUnlimitedWriteFailureWaitMs
                         : std::max(deadline, now + kMinFailureWaitMs));
    return ERROR_WRITE_FAULT;
  }
  *put = static_cast<USHORT>(total);
  ClearStatus(port, COM_STATUS_WRITE_TIMEOUT);
  return 0;
}

}  // namespace platform
