#include "platform/serial_port.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>

#include "platform/com_driver.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace platform {
namespace {

std::array<SerialPort, kHandleSlots> g_ports;

// The raw mode of the port: no translation in either direction, no line
// discipline, no echo, no signals, receiver on, modem status lines ignored,
// no flow control (the default control block's), and reads that poll can
// wait for byte by byte.
TermiosRequest RawModeRequest() {
  TermiosRequest r;
  r.iflagMask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
  r.iflagBits = 0;
  r.oflagMask = OPOST;
  r.oflagBits = 0;
  r.cflagMask = CREAD | CLOCAL | CRTSCTS;
  r.cflagBits = CREAD | CLOCAL;
  r.lflagMask = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                IEXTEN | XCASE;
  r.lflagBits = 0;
  r.cc[0] = {VMIN, 1};
  r.cc[1] = {VTIME, 0};
  r.cc[2] = {VSTART, kDefaultControlBlock[kCbXon]};
  r.cc[3] = {VSTOP, kDefaultControlBlock[kCbXoff]};
  r.ccCount = 4;
  return r;
}

int SetAttr(int fd, const termios& t) {
  for (;;) {
    const int r = tcsetattr(fd, TCSANOW, &t);
    if (r == 0 || errno != EINTR) return r;
  }
}

}  // namespace

SerialPort& PortAt(std::size_t slot) { return g_ports[slot]; }

termios ApplyTermiosRequest(const termios& current, const TermiosRequest& request) {
  termios t = current;
  t.c_iflag = (t.c_iflag & ~request.iflagMask) | (request.iflagBits & request.iflagMask);
  t.c_oflag = (t.c_oflag & ~request.oflagMask) | (request.oflagBits & request.oflagMask);
  t.c_cflag = (t.c_cflag & ~request.cflagMask) | (request.cflagBits & request.cflagMask);
  t.c_lflag = (t.c_lflag & ~request.lflagMask) | (request.lflagBits & request.lflagMask);
  if (request.setSpeed) {
    // Both only fail for a value that is no speed; the table gives only real ones,
    // and a refused one would show in the read-back comparison anyway.
    (void)cfsetispeed(&t, request.speed);
    (void)cfsetospeed(&t, request.speed);
  }
  for (std::size_t i = 0; i < request.ccCount; ++i) t.c_cc[request.cc[i].index] = request.cc[i].value;
  return t;
}

bool TermiosRequestHonoured(const termios& actual, const TermiosRequest& request) {
  if ((actual.c_iflag & request.iflagMask) != (request.iflagBits & request.iflagMask)) return false;
  if ((actual.c_oflag & request.oflagMask) != (request.oflagBits & request.oflagMask)) return false;
  if ((actual.c_cflag & request.cflagMask) != (request.cflagBits & request.cflagMask)) return false;
  if ((actual.c_lflag & request.lflagMask) != (request.lflagBits & request.lflagMask)) return false;
  if (request.setSpeed &&
      (cfgetispeed(&actual) != request.speed || cfgetospeed(&actual) != request.speed)) {
    return false;
  }
  for (std::size_t i = 0; i < request.ccCount; ++i) {
    if (actual.c_cc[request.cc[i].index] != request.cc[i].value) return false;
  }
  return true;
}

USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request) {
  termios previous{};
  if (tcgetattr(fd, &previous) != 0) {
    if (errno == EIO) SetStatus(port, COM_STATUS_DEVICE_ERROR);  // the device is gone
    return ERROR_INVALID_FUNCTION;
  }
  if (TermiosRequestHonoured(previous, request)) {
    // Already in force.  A real UART driver reprograms the chip on every
    // tcsetattr, even an unchanged one, which can upset a byte being
    // received; the transfer sends its control block twice per block.
    port.applied = previous;
    return 0;
  }
  const termios wanted = ApplyTermiosRequest(previous, request);
  if (SetAttr(fd, wanted) != 0) {
    if (errno == EIO) SetStatus(port, COM_STATUS_DEVICE_ERROR);
    return ERROR_INVALID_PARAMETER;
  }
  // tcsetattr succeeds when the device took any part of the change, so only
  // the settings read back tell what is now in force.
  termios actual{};
  const bool readBack = tcgetattr(fd, &actual) == 0;
  if (readBack && TermiosRequestHonoured(actual, request)) {
    port.applied = actual;
    return 0;
  }
  if (SetAttr(fd, previous) != 0) {
    // The device took part of the request and refuses the old settings back:
    // it holds a mixture now.  Say so in the status, as a failed device.
    SetStatus(port, COM_STATUS_DEVICE_ERROR);
  }
  return ERROR_NOT_SUPPORTED;
}

USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts,
                     bool dropRts) {
  if (raiseDtr) port.dtrOn = true;
  if (dropDtr) port.dtrOn = false;
  if (raiseRts) port.rtsOn = true;
  if (dropRts) port.rtsOn = false;
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    // A pseudo-terminal (and some adapters) have no modem lines: nothing to
    // raise or drop.  The wanted state is kept for a later reopen.
    if (errno == ENOTTY || errno == EINVAL) return 0;
    return ERROR_INVALID_FUNCTION;
  }
  int raise = (raiseDtr ? TIOCM_DTR : 0) | (raiseRts ? TIOCM_RTS : 0);
  int drop = (dropDtr ? TIOCM_DTR : 0) | (dropRts ? TIOCM_RTS : 0);
  if (raise != 0 && ioctl(fd, TIOCMBIS, &raise) != 0) return ERROR_INVALID_FUNCTION;
  if (drop != 0 && ioctl(fd, TIOCMBIC, &drop) != 0) return ERROR_INVALID_FUNCTION;
  return 0;
}

void SetStatus(SerialPort& port, BYTE bits) { port.status.fetch_or(bits, std::memory_order_relaxed); }

void ClearStatus(SerialPort& port, BYTE bits) {
  port.status.fetch_and(static_cast<BYTE>(~bits), std::memory_order_relaxed);
}

USHORT SerialOpen(std::size_t slot, int fd, const char* path) {
  SerialPort& port = PortAt(slot);
  // The slot is reserved and not yet published: no other thread can reach
  // this port, and a thread stopped inside an earlier port of this slot never
  // runs again, so the lock is not needed to set it up (and must not be
  // waited for: such a thread may hold it).
  std::snprintf(port.path, sizeof port.path, "%s", path);  // a longer path is cut; only a reopen would use it
  port.controlBlock = kDefaultControlBlock;
  port.writeTimeoutCs.store(100, std::memory_order_relaxed);
  port.readTimeoutCs.store(100, std::memory_order_relaxed);
  port.timeoutFlags.store(kDefaultControlBlock[kCbTimeoutFlags], std::memory_order_relaxed);
  port.status.store(0, std::memory_order_relaxed);
  port.dtrOn = true;
  port.rtsOn = true;

  termios original{};
  if (tcgetattr(fd, &original) != 0) return ERROR_OPEN_FAILED;
  const USHORT rc = ChangeTermios(port, fd, RawModeRequest());
  if (rc != 0) return rc;  // the gateway has put the old settings back
  if (SetModemLines(port, fd, true, false, true, false) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    // The open fails either way; a device that will not even take its old
    // settings back is reported as a write fault rather than a plain refusal.
    if (SetAttr(fd, original) != 0) return ERROR_WRITE_FAULT;
    return ERROR_OPEN_FAILED;
  }
  return 0;
}

USHORT SerialRelease(int fd) {
  if (ioctl(fd, TIOCNXCL) == 0) return 0;
  // A device that failed (EIO) takes its exclusive flag with it once its last
  // descriptor closes: nothing is left to clear.  Any other failure is
  // reported; the descriptor is closed right after this either way.
  return errno == EIO ? 0 : ERROR_INVALID_HANDLE;
}

}  // namespace platform
