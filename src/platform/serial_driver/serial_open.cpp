#include "platform/serial_driver/serial_open.h"

#include <cstdio>

#include "platform/base/threads.h"
#include "platform/serial_driver/line_errors.h"
#include "platform/serial_driver/net_device.h"
#include "platform/serial_driver/port_return.h"
#include "platform/serial_driver/serial_device.h"
#include "platform/serial_driver/serial_port.h"

namespace platform {
namespace {

// How many times SerialOpen tries the record's lock, a millisecond apart.
constexpr int kLockTries = 1000;

void StartRecordAfresh(SerialPort& port, int fd, const char* path) {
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
  port.releaseWhenLost.store(!IsPseudoTerminal(fd), std::memory_order_relaxed);
}

}  // namespace

USHORT SerialOpen(std::size_t slot, int fd, const char* path) {
  SerialPort& port = PortAt(slot);
  // The slot is reserved and not yet published, so no program thread can
  // reach this port.  The reopen thread may still be finishing an attempt
  // on the port closed before in this slot: its lock is waited for, briefly
  // (platform.h: a thread stopped for good may hold it).
  bool locked = false;
  for (int i = 0; i < kLockTries && !(locked = port.config.try_lock()); ++i) DosSleep(1);
  PortDetach(port);  // whatever an earlier port of the slot left: no reopen of it goes on
  NetRelease(port.net.exchange(nullptr, std::memory_order_acq_rel));
  StartRecordAfresh(port, fd, path);
  termios inForce{};
  const USHORT rc = SetUpDevice(fd, kDefaultControlBlock.bXONChar, kDefaultControlBlock.bXOFFChar, &inForce);
  if (rc == 0) {
    SetApplied(port, inForce);
    port.linesOnDevice = true;
    PortAttach(port, fd);
    StartLineErrorCount(port);
  }
  if (locked) port.config.unlock();
  return rc;
}

USHORT SerialOpenNetwork(std::size_t slot, const char* path, int* fd) {
  SerialPort& port = PortAt(slot);
  bool locked = false;
  for (int i = 0; i < kLockTries && !(locked = port.config.try_lock()); ++i) DosSleep(1);
  PortDetach(port);
  NetConnection* conn = nullptr;
  termios inForce{};
  *fd = NetConnect(path, kConnectWaitMs, &conn, &inForce);
  if (*fd >= 0) {
    StartRecordAfresh(port, *fd, path);
    SetApplied(port, inForce);
    DeviceTrouble trouble = DeviceTrouble::None;
    // A server that cannot set the lines still serves the port; the first
    // modem control request then reports the refusal.
    port.linesOnDevice = NetPutModemLines(*conn, true, false, true, false, &trouble) == 0;
    NetRelease(port.net.exchange(conn, std::memory_order_acq_rel));
    PortAttach(port, *fd);
    StartLineErrorCount(port);
  }
  if (locked) port.config.unlock();
  return *fd >= 0 ? 0 : ERROR_OPEN_FAILED;
}

USHORT SerialRelease(std::size_t slot, int fd) {
  SerialPort& port = PortAt(slot);
  const bool lost = PortDetach(port);
  NetConnection* const net = port.net.exchange(nullptr, std::memory_order_acq_rel);
  if (net != nullptr) {
    NetRelease(net);
    return 0;
  }
  if (lost) return 0;  // the placeholder: the failed device is already let go
  return ReleaseDevice(fd);
}

}  // namespace platform
