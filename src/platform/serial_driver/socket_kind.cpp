// SPDX-License-Identifier: MIT
#include "platform/serial_driver/socket_kind.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/io.h"
#include "platform/base/threads.h"
#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/net_device.h"
#include "platform/serial_driver/net_window.h"

namespace platform {
namespace {

// How often a drain looks at the send queue again.
constexpr int kDrainLookMs = 2;
// From how many queued bytes the peer's window is looked at.
constexpr int kWindowLookQueued = 2048;

int OpenTcp(const char* path, int waitMs, void** state, termios* inForce) {
  (void)inForce;  // a raw stream tells nothing of a line
  *state = nullptr;
  return NetConnectTcp(path, kSocketPortScheme, waitMs, nullptr);
}

int OpenUnix(const char* path, int waitMs, void** state, termios* inForce) {
  (void)inForce;
  *state = nullptr;
  const std::size_t n = std::strlen(kUnixPortScheme);
  if (std::strncmp(path, kUnixPortScheme, n) != 0) return -1;
  return NetConnectUnix(path + n, waitMs);
}

// The settings a fresh socket stands for: raw mode at 9600 8N1 without
// flow control, as a pseudo-terminal starts.
USHORT SetUpSocket(Device dev, cc_t xon, cc_t xoff, termios* inForce, bool* linesOn) {
  (void)dev;
  termios t{};
  t = ApplyTermiosRequest(t, RawModeRequest(xon, xoff));
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  (void)cfsetispeed(&t, B9600);  // a speed of the table: cannot fail
  (void)cfsetospeed(&t, B9600);
  *inForce = t;
  *linesOn = true;
  return 0;
}

USHORT PutSocketSettings(Device dev, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce) {
  (void)dev;
  (void)dtrOn;  // no modem lines: taken as asked, changing nothing
  (void)rtsOn;
  *refused = Refusals{};
  *inForce = t;
  return 0;
}

bool ClaimSocket(Device dev) {
  (void)dev;  // who may connect is the server's choice
  return true;
}

USHORT ReleaseSocket(Device dev, bool lost) {
  (void)dev;  // the generic close ends the connection
  (void)lost;
  return 0;
}

void DropNothing(void* state) { (void)state; }

ssize_t ReadSocket(Device dev, void* buf, std::size_t n) { return recv(dev.fd, buf, n, MSG_DONTWAIT); }

ssize_t WriteSocket(Device dev, const void* buf, std::size_t n) {
  return send(dev.fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// What the socket still holds unsent or unacknowledged.  A socket that
// cannot tell counts as empty: its send buffer alone bounds it.
int SocketOutq(Device dev) {
  int queued = 0;
  if (ioctl(dev.fd, SIOCOUTQ, &queued) != 0) return 0;
  // A filling queue: a server that reads slowly or not at all, whose window
  // decides whether the connection may be given up (net_window.h).  A UNIX
  // socket has no window; the look leaves it alone.
  if (queued >= kWindowLookQueued) FollowPeerWindow(dev.fd);
  return queued;
}

// Until the send queue is empty, or has not shrunk for stallMs.
bool DrainSocket(Device dev, int stallMs) {
  int last = SocketOutq(dev);
  long long progress = MonotonicMs();
  while (last > 0) {
    if (MonotonicMs() - progress >= stallMs) return false;
    DosSleep(kDrainLookMs);
    const int now = SocketOutq(dev);
    if (now < last) progress = MonotonicMs();
    last = now;
  }
  return true;
}

// What a socket has queued cannot be called back.
bool FlushSocket(Device dev) {
  (void)dev;
  return false;
}

// Every setting is taken as given (parity too); nothing changes anywhere.
USHORT ChangeSocketSettings(Device dev, const termios& current, const TermiosRequest& request, termios* inForce,
                            DeviceTrouble* trouble) {
  (void)dev;
  *trouble = DeviceTrouble::None;
  *inForce = ApplyTermiosRequest(current, request);
  return 0;
}

USHORT ReadSocketSettings(Device dev, const termios& recorded, termios* t, DeviceTrouble* trouble) {
  (void)dev;
  (void)trouble;
  *t = recorded;
  return 0;
}

USHORT PutSocketModemLines(Device dev, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                           DeviceTrouble* trouble) {
  (void)dev;
  (void)raiseDtr;
  (void)dropDtr;
  (void)raiseRts;
  (void)dropRts;
  *trouble = DeviceTrouble::None;
  return 0;
}

bool SocketLineErrors(Device dev, std::uint64_t* count) {
  (void)dev;
  *count = 0;
  return false;
}

constexpr DeviceOps SocketTable(const char* name, int (*open)(const char*, int, void**, termios*)) {
  return DeviceOps{
      .name = name,
      .setsRealLine = false,    // no line behind it
      .recordIsExact = true,    // the record is all there is
      .releaseWhenLost = true,  // a closed connection is let go at once
      .open = open,
      .setUp = SetUpSocket,
      .putSettings = PutSocketSettings,
      .claim = ClaimSocket,
      .release = ReleaseSocket,
      .dropState = DropNothing,
      .read = ReadSocket,
      .write = WriteSocket,
      .waitReadable = WaitOnDescriptor,
      .waitAndRead = WaitThenRead<WaitOnDescriptor, ReadSocket>,
      .letGoOfHolds = NoHolds,
      .outq = SocketOutq,
      .drain = DrainSocket,
      .flush = FlushSocket,
      .changeSettings = ChangeSocketSettings,
      .readSettings = ReadSocketSettings,
      .putModemLines = PutSocketModemLines,
      .lineErrors = SocketLineErrors,
  };
}

}  // namespace

const DeviceOps kTcpSocketOps = SocketTable("socket", OpenTcp);
const DeviceOps kUnixSocketOps = SocketTable("unix", OpenUnix);

}  // namespace platform
