#include "platform/serial_port.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>

#include "platform/com_driver.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/line_format.h"
#include "platform/port_return.h"
#include "platform/threads.h"

namespace platform {
namespace {

std::array<SerialPort, kHandleSlots> g_ports;

int SetAttr(int fd, const termios& t) {
  for (;;) {
    const int r = tcsetattr(fd, TCSANOW, &t);
    if (r == 0 || errno != EINTR) return r;
  }
}

// Reads the settings in force; a failure says whether the device is gone.
bool ReadSettings(int fd, termios* t, DeviceTrouble* trouble) {
  if (tcgetattr(fd, t) == 0) return true;
  if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
  return false;
}

// Sets DTR and RTS to exactly the wanted state.  A device without modem
// lines (ENOTTY/EINVAL from TIOCMGET: a pseudo-terminal, some adapters) has
// nothing to set.
USHORT PutModemLines(int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                     DeviceTrouble* trouble) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return 0;
    if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
    return ERROR_INVALID_FUNCTION;
  }
  int raise = (raiseDtr ? TIOCM_DTR : 0) | (raiseRts ? TIOCM_RTS : 0);
  int drop = (dropDtr ? TIOCM_DTR : 0) | (dropRts ? TIOCM_RTS : 0);
  if (raise != 0 && ioctl(fd, TIOCMBIS, &raise) != 0) {
    if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
    return ERROR_INVALID_FUNCTION;
  }
  if (drop != 0 && ioctl(fd, TIOCMBIC, &drop) != 0) {
    if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
    return ERROR_INVALID_FUNCTION;
  }
  return 0;
}

// Unix98 pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool IsPseudoTerminal(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;  // not known: treated as a real device
  const unsigned m = major(st.st_rdev);
  return S_ISCHR(st.st_mode) && m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

}  // namespace

SerialPort& PortAt(std::size_t slot) { return g_ports[slot]; }

bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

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

void SetApplied(SerialPort& port, const termios& t) {
  port.applied = t;
  port.charTimeUs.store(CharacterTimeUs(t), std::memory_order_relaxed);
}

USHORT ChangeDeviceTermios(int fd, const TermiosRequest& request, termios* inForce,
                           DeviceTrouble* trouble) {
  *trouble = DeviceTrouble::None;
  termios previous{};
  if (!ReadSettings(fd, &previous, trouble)) return ERROR_INVALID_FUNCTION;
  if (TermiosRequestHonoured(previous, request)) {
    // Already in force.  A real UART driver reprograms the chip on every
    // tcsetattr, even an unchanged one, which can upset a byte being
    // received; the transfer sends its control block twice per block.
    *inForce = previous;
    return 0;
  }
  const termios wanted = ApplyTermiosRequest(previous, request);
  if (SetAttr(fd, wanted) != 0) {
    if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
    return ERROR_INVALID_PARAMETER;
  }
  // tcsetattr succeeds when the device took any part of the change, so only
  // the settings read back tell what is now in force.
  termios actual{};
  const bool readBack = ReadSettings(fd, &actual, trouble);
  if (readBack && TermiosRequestHonoured(actual, request)) {
    *inForce = actual;
    return 0;
  }
  if (*trouble == DeviceTrouble::Gone) return ERROR_NOT_SUPPORTED;
  if (SetAttr(fd, previous) != 0) {
    // The device took part of the request and refuses the old settings back:
    // it holds a mixture now.
    *trouble = DeviceGone(errno) ? DeviceTrouble::Gone : DeviceTrouble::Mixed;
  }
  return ERROR_NOT_SUPPORTED;
}

USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request) {
  if (!PortIsLost(port)) {
    const PortLink link = LoadLink(port);
    termios inForce{};
    DeviceTrouble trouble = DeviceTrouble::None;
    const USHORT rc = ChangeDeviceTermios(fd, request, &inForce, &trouble);
    if (rc == 0) {
      SetApplied(port, inForce);
      return 0;
    }
    if (trouble == DeviceTrouble::None) return rc;
    // A device holding a mixture is reported as a failed one.
    SetStatus(port, COM_STATUS_DEVICE_ERROR);
    if (trouble == DeviceTrouble::Mixed) return rc;
    // Only a port that is open can be lost; one being opened just fails.
    if (!PortLost(port, link.generation)) return rc;
  }
  // Lost: the request is what will be in force once the device is back.
  SetApplied(port, ApplyTermiosRequest(port.applied, request));
  return 0;
}

USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts,
                     bool dropRts) {
  // The wanted state is kept for a reopen, whatever the device does now.
  if (raiseDtr) port.dtrOn = true;
  if (dropDtr) port.dtrOn = false;
  if (raiseRts) port.rtsOn = true;
  if (dropRts) port.rtsOn = false;
  if (PortIsLost(port)) return 0;
  const PortLink link = LoadLink(port);
  DeviceTrouble trouble = DeviceTrouble::None;
  const USHORT rc = PutModemLines(fd, raiseDtr, dropDtr, raiseRts, dropRts, &trouble);
  if (rc == 0 || trouble != DeviceTrouble::Gone) return rc;
  SetStatus(port, COM_STATUS_DEVICE_ERROR);
  return PortLost(port, link.generation) ? 0 : rc;
}

USHORT ReapplySettings(const SerialPort& port, int fd, Refusals* refused, termios* inForce) {
  *refused = Refusals{};
  DeviceTrouble trouble = DeviceTrouble::None;
  termios t{};
  if (ChangeDeviceTermios(fd, RawModeRequest(), &t, &trouble) != 0) return ERROR_OPEN_FAILED;

  TermiosRequest rate;
  rate.setSpeed = true;
  rate.speed = cfgetospeed(&port.applied);
  if (ChangeDeviceTermios(fd, rate, &t, &trouble) != 0) refused->bitRate = true;
  if (trouble != DeviceTrouble::None) return ERROR_OPEN_FAILED;

  TermiosRequest format;
  format.cflagMask = kLineCflagMask;
  format.cflagBits = port.applied.c_cflag & kLineCflagMask;
  if (ChangeDeviceTermios(fd, format, &t, &trouble) != 0) refused->lineFormat = true;
  if (trouble != DeviceTrouble::None) return ERROR_OPEN_FAILED;

  TermiosRequest flow;
  flow.cflagMask = CRTSCTS;
  flow.cflagBits = port.applied.c_cflag & CRTSCTS;
  flow.iflagMask = IXON | IXOFF | IXANY;
  flow.iflagBits = port.applied.c_iflag & flow.iflagMask;
  flow.cc[0] = {VSTART, port.applied.c_cc[VSTART]};
  flow.cc[1] = {VSTOP, port.applied.c_cc[VSTOP]};
  flow.ccCount = 2;
  if (ChangeDeviceTermios(fd, flow, &t, &trouble) != 0) refused->flowControl = true;
  if (trouble != DeviceTrouble::None) return ERROR_OPEN_FAILED;

  if (PutModemLines(fd, port.dtrOn, !port.dtrOn, port.rtsOn, !port.rtsOn, &trouble) != 0) {
    refused->modemLines = true;
  }
  if (trouble != DeviceTrouble::None || !ReadSettings(fd, inForce, &trouble)) {
    return ERROR_OPEN_FAILED;
  }
  return 0;
}

void SetStatus(SerialPort& port, BYTE bits) { port.status.fetch_or(bits, std::memory_order_relaxed); }

void ClearStatus(SerialPort& port, BYTE bits) {
  port.status.fetch_and(static_cast<BYTE>(~bits), std::memory_order_relaxed);
}

USHORT SerialOpen(std::size_t slot, int fd, const char* path) {
  SerialPort& port = PortAt(slot);
  // The slot is reserved and not yet published, so no program thread can
  // reach this port.  The reopen thread may still be finishing an attempt
  // on the port closed before in this slot: its lock is waited for, briefly.
  // A thread stopped for good inside a set request may hold it too, so the
  // wait is bounded and the set-up goes on without it after that.
  bool locked = false;
  for (int i = 0; i < 1000 && !(locked = port.config.try_lock()); ++i) DosSleep(1);
  PortDetach(port);  // whatever an earlier port of the slot left: no reopen of it goes on
  std::snprintf(port.path, sizeof port.path, "%s", path);  // a longer path is cut; only a reopen would use it
  port.controlBlock = kDefaultControlBlock;
  port.writeTimeoutCs.store(100, std::memory_order_relaxed);
  port.readTimeoutCs.store(100, std::memory_order_relaxed);
  port.timeoutFlags.store(kDefaultControlBlock[kCbTimeoutFlags], std::memory_order_relaxed);
  port.status.store(0, std::memory_order_relaxed);
  port.dtrOn = true;
  port.rtsOn = true;
  port.releaseWhenLost.store(!IsPseudoTerminal(fd), std::memory_order_relaxed);

  USHORT rc = 0;
  termios original{};
  if (tcgetattr(fd, &original) != 0) rc = ERROR_OPEN_FAILED;
  if (rc == 0) rc = ChangeTermios(port, fd, RawModeRequest());  // puts the old settings back itself
  if (rc == 0 &&
      (SetModemLines(port, fd, true, false, true, false) != 0 || ioctl(fd, TIOCEXCL) != 0)) {
    // The open fails either way; a device that will not even take its old
    // settings back is reported as a write fault rather than a plain refusal.
    rc = SetAttr(fd, original) != 0 ? ERROR_WRITE_FAULT : ERROR_OPEN_FAILED;
  }
  if (rc == 0) PortAttach(port, fd);
  if (locked) port.config.unlock();
  return rc;
}

USHORT SerialRelease(int fd, bool lost) {
  if (lost) return 0;  // the placeholder: the failed device is already let go
  if (ioctl(fd, TIOCNXCL) == 0) return 0;
  // A device that failed (EIO) takes its exclusive flag with it once its last
  // descriptor closes: nothing is left to clear.  Any other failure is
  // reported; the descriptor is closed right after this either way.
  return DeviceGone(errno) ? 0 : ERROR_INVALID_HANDLE;
}

}  // namespace platform
