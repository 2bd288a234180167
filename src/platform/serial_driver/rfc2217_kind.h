// SPDX-License-Identifier: MIT
// A line on a serial device server (rfc2217://HOST:PORT) as a kind of
// device (device_ops.h).  Internal to the platform layer.  The connection
// and its protocol are net_device.h's; the kind's state is the
// connection's record (NetConnection), and the port's descriptor is the
// TCP socket, whose telnet stream the kind's reads and writes decode and
// code (net_stream.h).  Settings
// and modem lines are the server's commands, compared part by part with
// what it answered; the termios the port record keeps stands for them.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/serial_driver/device_ops.h"

namespace platform {

extern const DeviceOps kRfc2217Ops;

}  // namespace platform
