// SPDX-License-Identifier: MIT
// The terminal devices as a kind of device (device_ops.h): ttyS, ttyUSB,
// ttyACM and the like, and pseudo-terminals.  Internal to the platform
// layer.  The device work itself is serial_device.h's; this gives it the
// table's shape and adds what the port's rules need of a terminal: its
// output queue (TIOCOUTQ), a bounded drain, discarding queued output
// (tcflush TCOFLUSH) and the line-error counters (TIOCGICOUNT).
//
// A pseudo-terminal has a table of its own: it has no line that a setting
// would change (it takes every setting and changes no wire), and it is
// kept while lost (port_return.h).  Its data reaches the far end the moment
// it is written, so its queue is always empty; what the kernel still holds
// for a far end that does not read (the other side's buffers) TCOFLUSH
// discards, except the line discipline's own 4 KiB.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/serial_driver/device_ops.h"

namespace platform {

extern const DeviceOps kTtyOps;
extern const DeviceOps kPtyOps;

// The table for a terminal device DosOpen has opened as the port.
const DeviceOps& TerminalKind(int fd);

}  // namespace platform
