// SPDX-License-Identifier: MIT
// The serial port going away and coming back: the lost state, the notices,
// and the thread that reopens the device and shows them (see port_return.h).
#include "platform/serial_driver/port_return.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/base/io.h"
#include "platform/base/threads.h"
#include "platform/console/screen.h"
#include "platform/serial_driver/line_errors.h"
#include "platform/serial_driver/serial_port.h"

namespace platform {
namespace {

// How often the reopen thread tries the device path of a lost port.
constexpr long long kReopenIntervalMs = 500;
// How long one attempt waits for a device server to take the connection.
constexpr int kReconnectWaitMs = 1000;
// How often it looks for notices to show.
constexpr long long kNoticeCheckMs = 20;
// How often a read or write waiting for the port looks whether it is back.
constexpr long long kReturnCheckMs = 20;
// DosClose waits at most this long for a descriptor swap in progress.
constexpr long long kDetachWaitMs = 2000;

constexpr char kLostNotice[] = "\r\nVeltrax: port lost; waiting for it to come back\r\n";

constexpr std::uint32_t kStateBits = 2;
constexpr std::uint32_t kStateMask = (1u << kStateBits) - 1;

std::uint32_t Pack(PortState state, std::uint32_t generation) {
  return (generation << kStateBits) | static_cast<std::uint32_t>(state);
}

PortLink Unpack(std::uint32_t word) { return PortLink{static_cast<PortState>(word & kStateMask), word >> kStateBits}; }

std::atomic<int> g_placeholder{-1};
std::atomic<bool> g_reopenerRunning{false};

// The stand-in descriptor of a lost port: the read end of a pipe whose write
// end is closed.  Made once, at the first loss, and kept.  -1 when no pipe
// could be made; a lost device then stays held until it is replaced.
int Placeholder() {
  const int existing = g_placeholder.load(std::memory_order_acquire);
  if (existing >= 0) return existing;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  (void)close(ends[1]);  // closing a fresh pipe end cannot fail in a way that matters
  int expected = -1;
  if (!g_placeholder.compare_exchange_strong(expected, ends[0], std::memory_order_acq_rel)) {
    (void)close(ends[0]);  // another thread made one first
    return expected;
  }
  return ends[0];
}

// Signals are held off while a thread swaps a port's descriptor
// (platform.h: a thread may be suspended anywhere).  pthread_sigmask cannot
// fail with a valid set and how.
void BlockSignals(sigset_t* previous) {
  sigset_t all;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, previous);
}

void RestoreSignals(const sigset_t& previous) { (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

void PostBackNotice(const Refusals& refused) {
  char text[160];
  const char* names[5] = {};
  std::size_t n = 0;
  if (refused.bitRate) names[n++] = "bit rate";
  if (refused.lineFormat) names[n++] = "line format";
  if (refused.flowControl) names[n++] = "flow control";
  if (refused.modemLines) names[n++] = "modem lines";
  if (refused.exclusive) names[n++] = "exclusive use";
  if (n == 0) {
    PostNotice("\r\nVeltrax: port is back\r\n");
    return;
  }
  std::size_t used = static_cast<std::size_t>(
      std::snprintf(text, sizeof text, "\r\nVeltrax: port is back; it refused the %s", names[0]));
  for (std::size_t i = 1; i < n && used < sizeof text; ++i) {
    used += static_cast<std::size_t>(
        std::snprintf(text + used, sizeof text - used, "%s%s", i + 1 == n ? " and " : ", ", names[i]));
  }
  if (used < sizeof text) std::snprintf(text + used, sizeof text - used, "\r\n");
  PostNotice(text);  // the longest text fits in the buffer
}

// The device of a reopen attempt with every setting put on it: the one the
// last attempt kept, or a fresh open.  Its descriptor, or -1: nothing there,
// a device that cannot be used (closed; the flock goes with the close, and
// what the attempt changed of its settings stays: it is not ours), or one
// not ready yet (kept for the next attempt).  port.config is held.
int OpenWithSettings(SerialPort& port, const DeviceOps& ops, void** state, termios* inForce, Refusals* refused) {
  int fd = port.pendingFd;
  *state = port.pendingState;
  port.pendingFd = -1;
  port.pendingState = nullptr;
  if (fd < 0) fd = ops.open(DevicePath(port), kReconnectWaitMs, state, inForce);
  if (fd < 0) return -1;
  const USHORT put = ops.putSettings(Device{fd, *state}, port.applied, port.dtrOn, port.rtsOn, refused, inForce);
  if (put == 0) return fd;
  if (put == ERROR_NOT_READY) {
    port.pendingFd = fd;
    port.pendingState = *state;
    return -1;
  }
  (void)close(fd);  // never became the port: nothing to report a failed close to
  ops.dropState(*state);
  return -1;
}

// One reopen attempt for a lost port; true when the port is back, with
// what the device refused in *refused.  Holds the port's config lock for
// the attempt so that set requests wait for it and then apply to the new
// device, or are stored for the next attempt; try_lock because a program
// thread stopped for good may hold it.
bool TryReopen(SerialPort& port, Refusals* refused) {
  if (!port.config.try_lock()) return false;  // a set request is running: next round
  const std::lock_guard<std::mutex> lock(port.config, std::adopt_lock);
  const std::uint32_t word = port.link.load(std::memory_order_acquire);
  const PortLink link = Unpack(word);
  if (link.state != PortState::Lost) return false;

  const DeviceOps& ops = OpsOf(port);
  void* state = nullptr;
  termios inForce{};
  const int fresh = OpenWithSettings(port, ops, &state, &inForce, refused);
  if (fresh < 0) return false;

  sigset_t previous;
  BlockSignals(&previous);
  std::uint32_t expected = word;
  if (!port.link.compare_exchange_strong(expected, Pack(PortState::Busy, link.generation), std::memory_order_acq_rel)) {
    RestoreSignals(previous);
    (void)close(fresh);  // DosClose came first; the flock goes with the close
    ops.dropState(state);
    return false;
  }
  const int target = port.fd.load(std::memory_order_relaxed);
  const bool installed = dup3(fresh, target, O_CLOEXEC) == target;
  // Held against every other open from now on.  Set only once the device is
  // the port, so that no failed attempt leaves a flag to undo; the flock has
  // kept other openers out until here.  A device that will not take it is
  // still used, and the notice says so.
  if (installed && !ops.claim(Device{target, state})) refused->exclusive = true;
  if (installed) port.deviceSinceMs.store(MonotonicMs(), std::memory_order_relaxed);
  // The new device under a new generation, or still lost when dup3 failed.
  // A CAS, so that a DosClose that gave up waiting for this is not undone.
  expected = Pack(PortState::Busy, link.generation);
  port.link.compare_exchange_strong(expected, installed ? Pack(PortState::Open, link.generation + 1) : word,
                                    std::memory_order_acq_rel);
  RestoreSignals(previous);
  if (!installed) {
    (void)close(fresh);
    ops.dropState(state);
    return false;
  }
  (void)close(fresh);  // the device lives on under the port's number
  ops.dropState(port.state.exchange(state, std::memory_order_acq_rel));
  SetApplied(port, inForce);
  port.linesOnDevice = !refused->modemLines;
  StartLineErrorCount(port);
  ClearStatus(port, COM_STATUS_DEVICE_ERROR);
  return true;
}

// Whether the lost port's device is let go at once.  A pseudo-terminal is
// kept while it is hung up (its number must not go to another pair while a
// path may still name it); one that fails without a hang-up is let go like
// a real device, or its own flock and exclusive flag would keep the reopen
// out.
bool LetGoWhenLost(const SerialPort& port) {
  if (port.releaseWhenLost.load(std::memory_order_relaxed)) return true;
  pollfd p{port.fd.load(std::memory_order_relaxed), POLLIN, 0};
  // poll failing on the descriptor says as much as a hang-up: keep it.
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

void TryReopenEveryLostPort() {
  for (std::size_t slot = 0; slot < kHandleSlots; ++slot) {
    SerialPort& port = PortAt(slot);
    Refusals refused{};
    const PortState s = LoadLink(port).state;
    if (s == PortState::Lost && TryReopen(port, &refused)) PostBackNotice(refused);
    // A port closed while a reopen kept a device for it: the device goes.
    if (s == PortState::Closed && port.config.try_lock()) {
      const std::lock_guard<std::mutex> lock(port.config, std::adopt_lock);
      if (LoadLink(port).state == PortState::Closed) DropPendingDevice(port);
    }
  }
}

// The notices are shown here, holding no lock: a screen that does not take
// output holds up nobody but this thread.
void* ReopenLoop(void*) {
  long long nextAttempt = MonotonicMs() + kReopenIntervalMs;
  for (;;) {
    ShowPostedNotices();
    DosSleep(kNoticeCheckMs);
    if (MonotonicMs() < nextAttempt) continue;
    TryReopenEveryLostPort();
    nextAttempt = MonotonicMs() + kReopenIntervalMs;
  }
  return nullptr;
}

// Starts the reopen thread unless it runs.  It is never stopped: once
// started it looks at the ports twice a second, and for notices to show
// every kNoticeCheckMs, for the rest of the process.
// It takes no signal (they are all blocked in it), so process signals and
// the suspension signal always go to the program's threads.
void StartReopener() {
  if (g_reopenerRunning.exchange(true, std::memory_order_acq_rel)) return;
  sigset_t previous;
  BlockSignals(&previous);  // inherited by the new thread
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    ShareOneHeap();
    started = started && pthread_create(&thread, &attr, ReopenLoop, nullptr) == 0;
    (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised attribute
  }
  RestoreSignals(previous);
  // Not started: the next loss, or the next wait for the port, tries again.
  if (!started) g_reopenerRunning.store(false, std::memory_order_release);
}

}  // namespace

PortLink LoadLink(const SerialPort& port) { return Unpack(port.link.load(std::memory_order_acquire)); }

void DropPendingDevice(SerialPort& port) {
  if (port.pendingFd < 0) return;
  (void)close(port.pendingFd);  // never became the port: nothing to report a failed close to
  OpsOf(port).dropState(port.pendingState);
  port.pendingFd = -1;
  port.pendingState = nullptr;
}

bool PortKeepsWrites(SerialPort& port) {
  if (!port.keptUnsure.load(std::memory_order_relaxed)) return true;
  if (LoadLink(port).state != PortState::Open ||
      MonotonicMs() - port.deviceSinceMs.load(std::memory_order_relaxed) < kBriefDeviceMs) {
    return false;
  }
  port.keptUnsure.store(false, std::memory_order_relaxed);  // this device has lasted
  return true;
}

bool PortIsLost(const SerialPort& port) {
  const PortState s = LoadLink(port).state;
  return s == PortState::Lost || s == PortState::Busy;
}

void PortAttach(SerialPort& port, int fd) {
  port.fd.store(fd, std::memory_order_relaxed);
  // The device the port is opened with did not come back: it counts as one
  // that has lasted.
  port.deviceSinceMs.store(MonotonicMs() - kBriefDeviceMs, std::memory_order_relaxed);
  port.keptUnsure.store(false, std::memory_order_relaxed);
  const PortLink link = LoadLink(port);
  port.link.store(Pack(PortState::Open, link.generation + 1), std::memory_order_release);
}

bool DeclarePortLost(SerialPort& port, std::uint32_t generation) {
  std::uint32_t expected = Pack(PortState::Open, generation);
  if (port.link.load(std::memory_order_acquire) == expected) {
    const int placeholder = LetGoWhenLost(port) ? Placeholder() : -1;
    sigset_t previous;
    BlockSignals(&previous);
    if (port.link.compare_exchange_strong(expected, Pack(PortState::Busy, generation), std::memory_order_acq_rel)) {
      // The failed device is let go at once; a failed dup3 leaves it in
      // place, which only keeps it held until the reopen replaces it.
      if (placeholder >= 0) {
        const int fd = port.fd.load(std::memory_order_relaxed);
        (void)dup3(placeholder, fd, O_CLOEXEC);
        OpsOf(port).letGoOfHolds(DeviceOf(port, fd), placeholder);
      }
      std::uint32_t busy = Pack(PortState::Busy, generation);
      port.link.compare_exchange_strong(busy, Pack(PortState::Lost, generation), std::memory_order_acq_rel);
      RestoreSignals(previous);
      // A device lost soon after it came back kept nothing of what it took.
      if (MonotonicMs() - port.deviceSinceMs.load(std::memory_order_relaxed) < kBriefDeviceMs) {
        port.keptUnsure.store(true, std::memory_order_relaxed);
      }
      SetStatus(port, COM_STATUS_DEVICE_ERROR);
      PostNotice(kLostNotice);
      StartReopener();
      return PortIsLost(port);
    }
    RestoreSignals(previous);
  }
  return PortIsLost(port);
}

bool PortWaitForReturn(SerialPort& port, long long deadlineMs) {
  StartReopener();  // in case it could not be started at the loss
  for (;;) {
    const PortState s = LoadLink(port).state;
    if (s == PortState::Open) return true;
    if (s == PortState::Closed) return false;
    const long long left = deadlineMs - MonotonicMs();
    if (left <= 0) return false;
    DosSleep(static_cast<ULONG>(left < kReturnCheckMs ? left : kReturnCheckMs));
  }
}

bool PortDetach(SerialPort& port) {
  const long long giveUp = MonotonicMs() + kDetachWaitMs;
  for (;;) {
    std::uint32_t word = port.link.load(std::memory_order_acquire);
    const PortLink link = Unpack(word);
    if (link.state == PortState::Busy && MonotonicMs() < giveUp) {
      DosSleep(1);  // a swap takes a few system calls of a running thread
      continue;
    }
    if (port.link.compare_exchange_weak(word, Pack(PortState::Closed, link.generation), std::memory_order_acq_rel)) {
      return link.state == PortState::Lost || link.state == PortState::Busy;
    }
  }
}

}  // namespace platform
