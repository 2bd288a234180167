// SPDX-License-Identifier: MIT
#include "platform/serial_driver/port_settings.h"

#include "platform/base/errors.h"
#include "platform/serial_driver/port_return.h"
#include "platform/serial_driver/serial_port.h"

namespace platform {
namespace {

// How long a settings change waits for a line that has stopped taking the
// bytes written before it (flow control holding it).
constexpr int kDrainStallMs = 1000;

// What became of a request that reaches for the device.
struct Outcome {
  USHORT rc;    // 0, or the device's refusal
  bool stored;  // the port is lost: the caller keeps the request for its return
};

// The one way a request reaches the port's device: while the port is lost
// it does not; otherwise onDevice(&trouble) runs, and a device it finds gone
// is declared lost, which makes the request one to store.  A device holding
// a mixture of settings is reported as a failed one.  Only a port that is
// open can be lost; one being opened just fails.
template <typename OnDevice>
Outcome ApplyOrStore(SerialPort& port, OnDevice&& onDevice) {
  if (PortIsLost(port)) return {0, true};
  const PortLink link = LoadLink(port);
  DeviceTrouble trouble = DeviceTrouble::None;
  const USHORT rc = onDevice(&trouble);
  if (rc == 0 || trouble == DeviceTrouble::None) return {rc, false};
  SetStatus(port, COM_STATUS_DEVICE_ERROR);
  if (trouble == DeviceTrouble::Mixed || !DeclarePortLost(port, link.generation)) return {rc, false};
  return {0, true};
}

}  // namespace

USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request) {
  const DeviceOps& ops = OpsOf(port);
  // A kind whose record is not exactly what it holds compares the request
  // with what it answered, part by part (recordIsExact).
  if (ops.recordIsExact && port.appliedOnDevice && !PortIsLost(port) && TermiosRequestHonoured(port.applied, request)) {
    return 0;  // already in force
  }
  termios inForce{};
  bool mixed = false;
  const Outcome o = ApplyOrStore(port, [&](DeviceTrouble* trouble) {
    const Device dev = DeviceOf(port, fd);
    // What was written before the change goes out in the settings it was
    // written under (an XModem ACK before the transfer's format is undone).
    // A line that stops taking bytes holds the change up no longer than
    // kDrainStallMs; it then goes ahead.  A request the record already
    // holds changes nothing on the line (a control block that changes only
    // time-outs, set between the reads of a transfer): nothing to wait for.
    if (!port.appliedOnDevice || !TermiosRequestHonoured(port.applied, request)) (void)ops.drain(dev, kDrainStallMs);
    const USHORT rc = ops.changeSettings(dev, port.applied, request, &inForce, trouble);
    mixed = *trouble == DeviceTrouble::Mixed;
    return rc;
  });
  if (o.stored) {
    StoreSettings(port, ApplyTermiosRequest(port.applied, request));
  } else if (o.rc == 0) {
    SetApplied(port, inForce);
  } else if (mixed) {
    port.appliedOnDevice = false;  // what the device holds is known no more
  }
  return o.rc;
}

USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts) {
  const bool dtr = raiseDtr || (port.dtrOn && !dropDtr);
  const bool rts = raiseRts || (port.rtsOn && !dropRts);
  const bool unchanged = port.linesOnDevice && dtr == port.dtrOn && rts == port.rtsOn;
  port.dtrOn = dtr;
  port.rtsOn = rts;
  if (unchanged && !PortIsLost(port)) return 0;
  const Outcome o = ApplyOrStore(port, [&](DeviceTrouble* trouble) {
    return OpsOf(port).putModemLines(DeviceOf(port, fd), raiseDtr, dropDtr, raiseRts, dropRts, trouble);
  });
  port.linesOnDevice = !o.stored && o.rc == 0;
  return o.rc;
}

USHORT SettingsInForce(SerialPort& port, int fd, termios* t) {
  const Outcome o = ApplyOrStore(port, [&](DeviceTrouble* trouble) {
    return OpsOf(port).readSettings(DeviceOf(port, fd), port.applied, t, trouble);
  });
  if (o.stored) *t = port.applied;
  return o.rc;
}

}  // namespace platform
