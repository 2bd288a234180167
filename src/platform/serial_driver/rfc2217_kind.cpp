// SPDX-License-Identifier: MIT
#include "platform/serial_driver/rfc2217_kind.h"

#include <unistd.h>

#include "platform/serial_driver/net_device.h"
#include "platform/serial_driver/net_relay.h"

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
  *linesOn = NetPutModemLines(ConnOf(dev), true, false, true, false, &trouble) == 0;
  return 0;
}

USHORT PutServerSettings(Device dev, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce) {
  return NetPutSettings(ConnOf(dev), t, dtrOn, rtsOn, refused, inForce);
}

bool ClaimServer(Device dev) {
  (void)dev;  // a server decides itself who may hold its line
  return true;
}

void DropServer(void* state) { NetRelease(static_cast<NetConnection*>(state)); }

// The connection ends once the descriptor is closed (net_device.h).
USHORT ReleaseServer(Device dev, bool lost) {
  (void)lost;
  DropServer(dev.state);
  return 0;
}

ssize_t ReadServer(Device dev, void* buf, std::size_t n) { return read(dev.fd, buf, n); }

ssize_t WriteServer(Device dev, const void* buf, std::size_t n) { return write(dev.fd, buf, n); }

// The local socket pair answers TIOCOUTQ with the kernel memory its queue
// takes, many times the bytes in it when they were written a key at a
// time; the relay takes the data at the line's rate and the pair's small
// send queue bounds what waits (net_device.h).
int ServerOutq(Device dev) {
  (void)dev;
  return 0;
}

// What the port wrote has been taken by the relay, which sends it before
// anything sent after (a settings command); the relay takes it at the
// line's rate, so that is about when the line has sent it.
bool DrainServer(Device dev, int stallMs) {
  (void)stallMs;  // the drain's own bound allows for the line's time
  return NetDrain(ConnOf(dev));
}

// What the port wrote and the relay has not taken is dropped, and the
// server drops its transmit buffer (PURGE-DATA).
bool FlushServer(Device dev) { return NetPurge(ConnOf(dev)) == 0; }

USHORT ChangeServerSettings(Device dev, const termios& current, const TermiosRequest& request, termios* inForce,
                            DeviceTrouble* trouble) {
  return NetChangeSettings(ConnOf(dev), current, request, inForce, trouble);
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
  return NetPutModemLines(ConnOf(dev), raiseDtr, dropDtr, raiseRts, dropRts, trouble);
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
    .outq = ServerOutq,
    .drain = DrainServer,
    .flush = FlushServer,
    .changeSettings = ChangeServerSettings,
    .readSettings = ReadServerSettings,
    .putModemLines = PutServerModemLines,
    .lineErrors = ServerLineErrors,
};

}  // namespace platform
