// SPDX-License-Identifier: MIT
// Changing the port's settings: applied on the device, or stored for the
// port's return while it is lost.  Internal to the platform layer; the
// requests of com_driver.h and the open come here.
//
// Each change first looks at the settings in force in the port record: one
// that changes nothing there makes no system call.  Otherwise the device
// gets it through its kind (device_ops.h); a device that turns out gone is
// declared lost (port_return.h), and from then on the change is only
// stored and succeeds.  Every function here expects the caller to hold port.config.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

#include "platform/base/os2types.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {

struct SerialPort;

// The one gateway for every termios change of an open port: what was
// written before it is first let out onto the line (the kind's drain,
// bounded), then the device's settings change as its kind's
// changeSettings says (device_ops.h), and port.applied keeps what is in
// force.  While the port is lost the request is stored in
// port.applied and succeeds.
USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request);

// Raises and drops DTR/RTS.  On a device without modem lines (a
// pseudo-terminal) it succeeds and changes nothing.  The wanted state is
// kept for a reopen whatever the device does; while the port is lost it is
// only stored.
USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts);

// The settings in force: the device's own, or while the port is lost the
// stored ones that will be put on it when it is back.
USHORT SettingsInForce(SerialPort& port, int fd, termios* t);

}  // namespace platform
