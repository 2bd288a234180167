// SPDX-License-Identifier: MIT
// Which kind of device (device_ops.h) a port path opens.  Internal to the
// platform layer.
//
// A path of a kind that opens itself -- rfc2217://HOST:PORT, a line on a
// serial device server -- names no file: DosOpen hands it to that kind
// whole (serial_open.h).  Every other path is a file, opened as one; a
// terminal device opened that way becomes the port as a terminal
// (tty_kind.h).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/serial_driver/device_ops.h"

namespace platform {

// The kind that opens path itself, or nullptr when path names a file.
const DeviceOps* KindOpeningPath(const char* path);

}  // namespace platform
