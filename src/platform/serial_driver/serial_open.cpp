// SPDX-License-Identifier: MIT
#include "platform/serial_driver/serial_open.h"

#include <unistd.h>

#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/threads.h"
#include "platform/serial_driver/device_kinds.h"
#include "platform/serial_driver/line_errors.h"
#include "platform/serial_driver/port_return.h"
#include "platform/serial_driver/serial_port.h"
#include "platform/serial_driver/tty_kind.h"

namespace platform {
namespace {

// How many times an open tries the record's lock, a millisecond apart.
constexpr int kLockTries = 1000;

// The slot is reserved and not yet published, so no program thread can
// reach this port.  The reopen thread may still be finishing an attempt on
// the port closed before in this slot: its lock is waited for, briefly
// (platform.h: a thread stopped for good may hold it).  Whatever an earlier
// port of the slot left goes: no reopen of it goes on, its state is let go.
bool LockAndClear(SerialPort& port) {
  bool locked = false;
  for (int i = 0; i < kLockTries && !(locked = port.config.try_lock()); ++i) DosSleep(1);
  PortDetach(port);
  if (locked) DropPendingDevice(port);  // unlocked: a thread stopped for good holds it, and no reopen uses it
  const DeviceOps* const earlier = port.ops.load(std::memory_order_acquire);
  void* const state = port.state.exchange(nullptr, std::memory_order_acq_rel);
  if (earlier != nullptr) earlier->dropState(state);
  return locked;
}

void StartRecordAfresh(SerialPort& port, const DeviceOps& ops, void* state, const char* path) {
  std::snprintf(DevicePath(port), kDevicePathSize, "%s", path);  // a longer path is cut; only a reopen would use it
  port.controlBlock = kDefaultControlBlock;
  port.writeTimeoutCs.store(kDefaultControlBlock.usWriteTimeout, std::memory_order_relaxed);
  port.readTimeoutCs.store(kDefaultControlBlock.usReadTimeout, std::memory_order_relaxed);
  port.timeoutFlags.store(kDefaultControlBlock.fbTimeout, std::memory_order_relaxed);
  port.status.store(0, std::memory_order_relaxed);
  port.appliedOnDevice = false;
  port.dtrOn = true;
  port.rtsOn = true;
  port.linesOnDevice = false;
  port.releaseWhenLost.store(ops.releaseWhenLost, std::memory_order_relaxed);
  port.ops.store(&ops, std::memory_order_release);
  port.state.store(state, std::memory_order_release);
}

// The device of the kind ops on fd becomes the port; on failure its state
// is let go (the caller closes the descriptor).
USHORT SetUpPort(SerialPort& port, const DeviceOps& ops, int fd, void* state, const char* path, termios inForce) {
  StartRecordAfresh(port, ops, state, path);
  bool linesOn = false;
  const USHORT rc =
      ops.setUp(Device{fd, state}, kDefaultControlBlock.bXONChar, kDefaultControlBlock.bXOFFChar, &inForce, &linesOn);
  if (rc != 0) {
    ops.dropState(port.state.exchange(nullptr, std::memory_order_acq_rel));
    return rc;
  }
  SetApplied(port, inForce);
  port.linesOnDevice = linesOn;
  PortAttach(port, fd);
  StartLineErrorCount(port);
  return 0;
}

}  // namespace

USHORT SerialOpen(std::size_t slot, int fd, const char* path) {
  SerialPort& port = PortAt(slot);
  const bool locked = LockAndClear(port);
  const USHORT rc = SetUpPort(port, TerminalKind(fd), fd, nullptr, path, termios{});
  if (locked) port.config.unlock();
  return rc;
}

bool SerialOpensPath(const char* path) { return KindOpeningPath(path) != nullptr; }

USHORT SerialOpenPath(std::size_t slot, const char* path, int* fd) {
  const DeviceOps* const ops = KindOpeningPath(path);
  if (ops == nullptr) return ERROR_OPEN_FAILED;
  SerialPort& port = PortAt(slot);
  const bool locked = LockAndClear(port);
  void* state = nullptr;
  termios inForce{};
  *fd = ops->open(path, kConnectWaitMs, &state, &inForce);
  USHORT rc = ERROR_OPEN_FAILED;
  if (*fd >= 0) {
    rc = SetUpPort(port, *ops, *fd, state, path, inForce);
    if (rc != 0) (void)close(*fd);  // never became the port; nothing to report a failed close to
  }
  if (locked) port.config.unlock();
  if (rc != 0) *fd = -1;
  return rc;
}

USHORT SerialRelease(std::size_t slot, int fd) {
  SerialPort& port = PortAt(slot);
  const bool lost = PortDetach(port);
  void* const state = port.state.exchange(nullptr, std::memory_order_acq_rel);
  return OpsOf(port).release(Device{fd, state}, lost);
}

}  // namespace platform
