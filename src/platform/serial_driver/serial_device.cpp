// SPDX-License-Identifier: MIT
#include "platform/serial_driver/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/exit_release.h"

namespace platform {
namespace {

int SetAttr(int fd, const termios& t) {
  for (;;) {
    const int r = tcsetattr(fd, TCSANOW, &t);
    if (r == 0 || errno != EINTR) return r;
  }
}

void NoteFailure(DeviceTrouble* trouble) {
  if (DeviceGone(errno)) *trouble = DeviceTrouble::Gone;
}

// Unix98 pseudo-terminal slaves have majors 136 to 143, 256 minors each
// before the big minors.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

}  // namespace

bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

bool ReadDeviceTermios(int fd, termios* t, DeviceTrouble* trouble) {
  if (tcgetattr(fd, t) == 0) return true;
  NoteFailure(trouble);
  return false;
}

USHORT ChangeDeviceTermios(int fd, const TermiosRequest& request, termios* inForce, DeviceTrouble* trouble) {
  *trouble = DeviceTrouble::None;
  termios previous{};
  if (!ReadDeviceTermios(fd, &previous, trouble)) return ERROR_INVALID_FUNCTION;
  if (TermiosRequestHonoured(previous, request)) {
    *inForce = previous;
    return 0;
  }
  const termios wanted = ApplyTermiosRequest(previous, request);
  if (SetAttr(fd, wanted) != 0) {
    NoteFailure(trouble);
    return ERROR_INVALID_PARAMETER;
  }
  // tcsetattr succeeds when the device took any part of the change, so only
  // the settings read back tell what is now in force.
  termios actual{};
  const bool readBack = ReadDeviceTermios(fd, &actual, trouble);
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

USHORT PutModemLines(int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts, DeviceTrouble* trouble) {
  // ENOTTY/EINVAL from TIOCMGET: a device without modem lines (a
  // pseudo-terminal, some adapters) has nothing to set.
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return 0;
    NoteFailure(trouble);
    return ERROR_INVALID_FUNCTION;
  }
  int raise = (raiseDtr ? TIOCM_DTR : 0) | (raiseRts ? TIOCM_RTS : 0);
  int drop = (dropDtr ? TIOCM_DTR : 0) | (dropRts ? TIOCM_RTS : 0);
  if (raise != 0 && ioctl(fd, TIOCMBIS, &raise) != 0) {
    NoteFailure(trouble);
    return ERROR_INVALID_FUNCTION;
  }
  if (drop != 0 && ioctl(fd, TIOCMBIC, &drop) != 0) {
    NoteFailure(trouble);
    return ERROR_INVALID_FUNCTION;
  }
  return 0;
}

long PtySlaveIndex(dev_t device) {
  if (major(device) < kPtySlaveMajorFirst || major(device) > kPtySlaveMajorLast) return -1;
  return static_cast<long>((major(device) - kPtySlaveMajorFirst) * 256u + minor(device));
}

bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;  // not known: treated as a real device
  return S_ISCHR(st.st_mode) && PtySlaveIndex(st.st_rdev) >= 0;
}

namespace {

bool HeldExclusivelyByAnother(int fd) {
  // Root is let past another opener's TIOCEXCL by the kernel; the port is
  // busy all the same, and clearing the flag at the end would take it from
  // its holder.  A kernel that cannot tell is taken at its word (not held).
  int exclusive = 0;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

}  // namespace

// Whether the device's exclusive flag (TIOCEXCL) is to be taken.  Not on a
// pseudo-terminal: there the flag belongs to the pair, which lives as long
// as the master does (socat, ser2net's peer), so a holder killed with no
// way out of its own (SIGKILL) would leave it set, and every later opener
// but root refused by the kernel until the master is closed.  The exclusive
// flock, which the kernel drops with its holder however it ends, is what
// holds a pseudo-terminal.  A real device's flag goes with its last close.
bool TakesExclusiveFlag(int fd) { return !IsPseudoTerminal(fd); }

namespace {

// Puts back the read timing the device had before it became the port, if
// one is kept for fd.
void PutFoundTimingBack(int fd) {
  cc_t vmin = 0;
  cc_t vtime = 0;
  if (!TakeReadTiming(fd, &vmin, &vtime)) return;
  termios inForce{};
  DeviceTrouble trouble = DeviceTrouble::None;
  // A device that refuses keeps the raw mode's timing: the port closes all the same.
  (void)ChangeDeviceTermios(fd, ReadTimingRequest(vmin, vtime), &inForce, &trouble);
}

}  // namespace

USHORT SetUpDevice(int fd, cc_t xon, cc_t xoff, termios* inForce) {
  if (HeldExclusivelyByAnother(fd)) return ERROR_SHARING_VIOLATION;
  termios original{};
  if (tcgetattr(fd, &original) != 0) return ERROR_OPEN_FAILED;
  DeviceTrouble trouble = DeviceTrouble::None;
  // A refused raw mode has already been undone by the change itself.
  const USHORT rc = ChangeDeviceTermios(fd, RawModeRequest(xon, xoff), inForce, &trouble);
  if (rc != 0) return rc;
  if (PutModemLines(fd, true, false, true, false, &trouble) == 0 && ClaimDevice(fd)) {
    RestoreReadTimingAtExit(fd, original.c_cc[VMIN], original.c_cc[VTIME]);
    return 0;
  }
  // The open fails either way; a device that will not even take its old
  // settings back is reported as a write fault rather than a plain refusal.
  return SetAttr(fd, original) != 0 ? ERROR_WRITE_FAULT : ERROR_OPEN_FAILED;
}

USHORT ReleaseDevice(int fd) {
  PutFoundTimingBack(fd);
  if (!TakesExclusiveFlag(fd) || ioctl(fd, TIOCNXCL) == 0) return 0;
  // A device that failed (EIO) takes its exclusive flag with it once its last
  // descriptor closes: nothing is left to clear.  Any other failure is
  // reported; the descriptor is closed right after this either way.
  return DeviceGone(errno) ? 0 : ERROR_INVALID_HANDLE;
}

bool ClaimDevice(int fd) { return !TakesExclusiveFlag(fd) || ioctl(fd, TIOCEXCL) == 0; }

int OpenDeviceAgain(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;  // not there yet (ENOENT), busy, or refused: try again later
  struct stat st {};
  bool usable = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isatty(fd) == 1;
  while (usable && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) usable = false;  // another opener holds it
  }
  if (usable && HeldExclusivelyByAnother(fd)) usable = false;
  if (usable) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    // A device that opens but reports a hang-up (a pseudo-terminal whose
    // master has gone) is not back; poll failing says the same.
    usable = r >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  }
  if (!usable) {
    (void)close(fd);  // never became the port; the flock goes with it
    return -1;
  }
  return fd;
}

USHORT PutSettings(int fd, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce) {
  *refused = Refusals{};
  DeviceTrouble trouble = DeviceTrouble::None;
  termios now{};
  if (ChangeDeviceTermios(fd, RawModeRequest(t.c_cc[VSTART], t.c_cc[VSTOP]), &now, &trouble) != 0) {
    return ERROR_OPEN_FAILED;
  }
  const struct {
    TermiosRequest request;
    bool* refusal;
  } parts[] = {
      {BitRateOf(t), &refused->bitRate},
      {LineFormatOf(t), &refused->lineFormat},
      {FlowControlOf(t), &refused->flowControl},
  };
  for (const auto& part : parts) {
    if (ChangeDeviceTermios(fd, part.request, &now, &trouble) != 0) *part.refusal = true;
    if (trouble != DeviceTrouble::None) return ERROR_OPEN_FAILED;
  }
  if (PutModemLines(fd, dtrOn, !dtrOn, rtsOn, !rtsOn, &trouble) != 0) refused->modemLines = true;
  if (trouble != DeviceTrouble::None || !ReadDeviceTermios(fd, inForce, &trouble)) return ERROR_OPEN_FAILED;
  return 0;
}

}  // namespace platform
