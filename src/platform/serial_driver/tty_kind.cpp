// SPDX-License-Identifier: MIT
#include "platform/serial_driver/tty_kind.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/exit_release.h"
#include "platform/base/io.h"
#include "platform/base/threads.h"
#include "platform/serial_driver/serial_device.h"
#include "platform/serial_driver/terminal_read.h"

namespace platform {
namespace {

// How often a drain looks at the output queue again.
constexpr int kDrainCheckMs = 2;

// A terminal is opened by its path alone: no answer to wait for, and the
// settings are read once it is set up.
int OpenTerminal(const char* path, int waitMs, void** state, termios* inForce) {
  (void)waitMs;
  (void)inForce;
  *state = nullptr;
  return OpenDeviceAgain(path);
}

USHORT SetUpTerminal(Device dev, cc_t xon, cc_t xoff, termios* inForce, bool* linesOn) {
  const USHORT rc = SetUpDevice(dev.fd, xon, xoff, inForce);
  *linesOn = rc == 0;  // SetUpDevice fails unless DTR and RTS went up
  // A fatal exit or a signal never reaches DosClose, which clears the
  // exclusive flag.  A pseudo-terminal has no flag of ours to clear
  // (serial_device.h).
  if (rc == 0 && !IsPseudoTerminal(dev.fd)) ReleaseExclusiveAtExit(dev.fd);
  return rc;
}

USHORT PutTerminalSettings(Device dev, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce) {
  return PutSettings(dev.fd, t, dtrOn, rtsOn, refused, inForce);
}

bool ClaimTerminal(Device dev) { return ClaimDevice(dev.fd); }

USHORT ReleaseTerminal(Device dev, bool lost) {
  if (lost) return 0;  // the placeholder: the failed device is already let go
  return ReleaseDevice(dev.fd);
}

void NoState(void* state) { (void)state; }

ssize_t ReadTerminal(Device dev, void* buf, std::size_t n) { return read(dev.fd, buf, n); }

ssize_t WriteTerminal(Device dev, const void* buf, std::size_t n) { return write(dev.fd, buf, n); }

// A device that cannot tell its queue counts as one with an empty queue:
// a failed device shows in the next write anyway.
int TerminalOutq(Device dev) {
  int queued = 0;
  if (ioctl(dev.fd, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// A pseudo-terminal's data is at the far end the moment it is written: its
// TIOCOUTQ is always 0, so it is not asked on every write.
int PseudoTerminalOutq(Device dev) {
  (void)dev;
  return 0;
}

// Whether the UART's transmitter (FIFO and shift register) is empty; true
// when the driver cannot tell (a USB adapter, a pseudo-terminal), whose
// queue is then all there is to wait for.
bool TransmitterEmpty(int fd) {
  unsigned lsr = 0;
  if (ioctl(fd, TIOCSERGETLSR, &lsr) != 0) return true;
  return (lsr & TIOCSER_TEMT) != 0;
}

// Not tcdrain: that waits without limit for a line held by flow control.
bool DrainTerminal(Device dev, int stallMs) {
  int last = -1;
  long long lastProgress = MonotonicMs();
  for (;;) {
    const int queued = TerminalOutq(dev);
    if (queued == 0 && TransmitterEmpty(dev.fd)) return true;
    const long long now = MonotonicMs();
    // The queue shrinking is the line taking bytes; the transmitter's last
    // few after the queue is empty count as progress too.
    if (queued != last) {
      last = queued;
      lastProgress = now;
    }
    if (now - lastProgress >= stallMs) return false;
    DosSleep(kDrainCheckMs);
  }
}

bool FlushTerminal(Device dev) { return tcflush(dev.fd, TCOFLUSH) == 0; }

USHORT ChangeTerminalSettings(Device dev, const termios& current, const TermiosRequest& request, termios* inForce,
                              DeviceTrouble* trouble) {
  (void)current;  // the device's own settings are read afresh
  return ChangeDeviceTermios(dev.fd, request, inForce, trouble);
}

USHORT ReadTerminalSettings(Device dev, const termios& recorded, termios* t, DeviceTrouble* trouble) {
  (void)recorded;
  return ReadDeviceTermios(dev.fd, t, trouble) ? USHORT{0} : ERROR_INVALID_FUNCTION;
}

USHORT PutTerminalModemLines(Device dev, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                             DeviceTrouble* trouble) {
  return PutModemLines(dev.fd, raiseDtr, dropDtr, raiseRts, dropRts, trouble);
}

bool TerminalLineErrors(Device dev, std::uint64_t* count) {
  serial_icounter_struct c{};
  // A device without the counters (a pseudo-terminal: ENOTTY or EINVAL)
  // has no line errors to report.
  if (ioctl(dev.fd, TIOCGICOUNT, &c) != 0) return false;
  *count = static_cast<std::uint64_t>(static_cast<unsigned>(c.frame)) + static_cast<unsigned>(c.overrun) +
           static_cast<unsigned>(c.parity) + static_cast<unsigned>(c.brk) + static_cast<unsigned>(c.buf_overrun);
  return true;
}

constexpr DeviceOps TerminalTable(const char* name, bool realLine) {
  return DeviceOps{
      .name = name,
      .setsRealLine = realLine,
      .recordIsExact = true,        // the termios read back is what the device holds
      .releaseWhenLost = realLine,  // a pseudo-terminal is kept while lost
      .open = OpenTerminal,
      .setUp = SetUpTerminal,
      .putSettings = PutTerminalSettings,
      .claim = ClaimTerminal,
      .release = ReleaseTerminal,
      .dropState = NoState,
      .read = ReadTerminal,
      .write = WriteTerminal,
      .waitReadable = WaitOnDescriptor,
      .waitAndRead = WaitAndReadTerminal,
      .letGoOfHolds = LetGoOfTerminalReaders,
      .outq = realLine ? TerminalOutq : PseudoTerminalOutq,
      .drain = DrainTerminal,
      .flush = FlushTerminal,
      .changeSettings = ChangeTerminalSettings,
      .readSettings = ReadTerminalSettings,
      .putModemLines = PutTerminalModemLines,
      .lineErrors = TerminalLineErrors,
  };
}

}  // namespace

const DeviceOps kTtyOps = TerminalTable("tty", true);
const DeviceOps kPtyOps = TerminalTable("pty", false);

const DeviceOps& TerminalKind(int fd) { return IsPseudoTerminal(fd) ? kPtyOps : kTtyOps; }

}  // namespace platform
