// SPDX-License-Identifier: MIT
#include "platform/serial_driver/rfc2217_kind.h"

#include "platform/serial_driver/net_device.h"
#include "platform/serial_driver/net_stream.h"

namespace platform {
namespace {

NetConnection& ConnOf(Device dev) { return *static_cast<NetConnection*>(dev.state); }

int OpenServer(const char* path, int waitMs, void** state, termios* inForce) {
  NetConnection* conn = nullptr;
  const int fd = NetConnect(path, waitMs, &conn, inForce);
  *state = fd >= 0 ? conn : nullptr;
  return fd;
}

// The connection is made and the settings in force known (OpenServer): the
// lines go up.  A server that cannot set them still serves the port; the
// first modem control request then reports the refusal.
USHORT SetUpServer(Device dev, cc_t xon, cc_t xoff, termios* inForce, bool* linesOn) {
  (void)xon;  // a server's flow control characters are its own
  (void)xoff;
  (void)inForce;
  DeviceTrouble trouble = DeviceTrouble::None;
  *linesOn = NetPutModemLines(ConnOf(dev), dev.fd, true, false, true, false, &trouble) == 0;
  return 0;
}

USHORT PutServerSettings(Device dev, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce) {
  return NetPutSettings(ConnOf(dev), dev.fd, t, dtrOn, rtsOn, refused, inForce);
}

bool ClaimServer(Device dev) {
  (void)dev;  // a server decides itself who may hold its line
  return true;
}

void DropServer(void* state) { NetRelease(static_cast<NetConnection*>(state)); }

// The connection ends once the descriptor is closed; what waits for the
// socket goes first, for a moment.
USHORT ReleaseServer(Device dev, bool lost) {
  if (!lost) NetFlushAtClose(ConnOf(dev), dev.fd);
  DropServer(dev.state);
  return 0;
}

ssize_t ReadServer(Device dev, void* buf, std::size_t n) { return NetRead(ConnOf(dev), dev.fd, buf, n); }

ssize_t WriteServer(Device dev, const void* buf, std::size_t n) { return NetWrite(ConnOf(dev), dev.fd, buf, n); }

WaitResult WaitForServer(Device dev, std::uint32_t generation, long long untilMs, int wakeFd) {
  return NetWaitReadable(ConnOf(dev), dev.fd, generation, untilMs, wakeFd);
}

// What is ahead of the line: the bytes written whose time on the server's
// line has not come yet (line_pace.h), or that fill the socket's queue.
int ServerOutq(Device dev) { return NetQueued(ConnOf(dev), dev.fd); }

// What the port wrote goes to the server and has its time on the line
// before anything sent after it (a settings command).
bool DrainServer(Device dev, int stallMs) { return NetDrain(ConnOf(dev), dev.fd, stallMs); }

// What the port wrote and the socket has not taken is dropped, and the
// server drops its transmit buffer (PURGE-DATA).
bool FlushServer(Device dev) { return NetPurge(ConnOf(dev), dev.fd) == 0; }

USHORT ChangeServerSettings(Device dev, const termios& current, const TermiosRequest& request, termios* inForce,
                            DeviceTrouble* trouble) {
  return NetChangeSettings(ConnOf(dev), dev.fd, current, request, inForce, trouble);
}

// What the server answered is what is in force.
USHORT ReadServerSettings(Device dev, const termios& recorded, termios* t, DeviceTrouble* trouble) {
  (void)dev;
  (void)trouble;
  *t = recorded;
  return 0;
}

USHORT PutServerModemLines(Device dev, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                           DeviceTrouble* trouble) {
  return NetPutModemLines(ConnOf(dev), dev.fd, raiseDtr, dropDtr, raiseRts, dropRts, trouble);
}

// The server's line-state notices that carried an error.
bool ServerLineErrors(Device dev, std::uint64_t* count) {
  *count = ConnOf(dev).lineErrors.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

const DeviceOps kRfc2217Ops{
    .name = "rfc2217",
    .setsRealLine = true,    // the server's line is set
    .recordIsExact = false,  // settings compared part by part with the server's answers
    .releaseWhenLost = true,
    .open = OpenServer,
    .setUp = SetUpServer,
    .putSettings = PutServerSettings,
    .claim = ClaimServer,
    .release = ReleaseServer,
    .dropState = DropServer,
    .read = ReadServer,
    .write = WriteServer,
    .waitReadable = WaitForServer,
    .waitAndRead = WaitThenRead<WaitForServer, ReadServer>,
    .letGoOfHolds = NoHolds,
    .outq = ServerOutq,
    .drain = DrainServer,
    .flush = FlushServer,
    .changeSettings = ChangeServerSettings,
    .readSettings = ReadServerSettings,
    .putModemLines = PutServerModemLines,
    .lineErrors = ServerLineErrors,
};

}  // namespace platform
