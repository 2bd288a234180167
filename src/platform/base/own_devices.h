// SPDX-License-Identifier: MIT
// The devices that a file open must not reach: the console's own terminal
// and an open serial port.  Internal to the platform layer; DosOpen (of
// anything but the port) and StreamOpen ask it.
//
// An upload of the console would send the user's own keys (passwords too)
// and eat the Esc that should stop it; the port or the console as the
// capture or receive file would write every received byte back onto the
// line, or show it twice.  Devices are compared by their numbers, whatever
// name led to them (/dev/tty, /dev/stdin, /proc/self/fd/0 ...).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/stat.h>

#include "platform/base/os2types.h"

namespace platform {

// 0 when st (of a file just opened) is none of those devices;
// ERROR_ACCESS_DENIED for the console's terminal (the keyboard's or the
// screen's, when they are terminals) or /dev/tty, which always names the
// caller's own terminal; ERROR_SHARING_VIOLATION for a device that is an
// open port.
USHORT OwnDeviceRefusal(const struct stat& st);

}  // namespace platform
