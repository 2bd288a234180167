// SPDX-License-Identifier: MIT
// A stream socket with no line behind it as a kind of device
// (device_ops.h): socket://HOST:PORT (raw TCP, no telnet: a device
// server's raw mode, a virtual machine's console served on TCP) and
// unix:PATH (a UNIX stream socket: a virtual machine's console as QEMU,
// libvirt and cloud hypervisors serve it).  Internal to the platform
// layer.
//
// The socket is the port's descriptor, read and written as it is; there
// is no line that Veltrax could set, so the kind takes every setting as
// given, any format with parity included (the record keeps it, nothing on
// any wire changes), and has no modem lines.  What the writer holds is bounded by the
// socket's send queue (SIOCOUTQ); what the server buffers beyond it is
// the server's.  A connection the server closes is a lost port, connected
// again as a device server's is (port_return.h).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/serial_driver/device_ops.h"

namespace platform {

extern const DeviceOps kTcpSocketOps;   // socket://HOST:PORT
extern const DeviceOps kUnixSocketOps;  // unix:PATH

}  // namespace platform
