// SPDX-License-Identifier: MIT
// How a port name such as COM1 or TTYUSB0 becomes a Linux device path.
// Internal to the platform layer.
//
// A name is looked at only when it is 1 to 8 upper-case letters and digits;
// the first rule that applies wins:
//   1. the environment variable VELTRAX_<NAME>, when set and not empty, holds
//      the device path;
//   2. COMn (n a decimal number from 1, without leading zeros) is
//      /dev/ttyS<n-1>;
//   3. a name beginning with TTY is the character device in /dev whose name
//      starts with "tty" and equals it ignoring case; when several do (ttyS0
//      and a legacy ttys0), the one first in byte order wins, which favours
//      the upper-case spelling Linux drivers use.
// A name of that shape that no rule takes (TTYUSB0 with no such device,
// COM0, README) names no device: it is never taken as a file in the
// current directory, where a file or link of that name would be opened as
// the port.  Any other name (lower case, a path) is a path, used as typed.
//
// A path rfc2217://HOST:PORT (from the environment, or typed) names a port
// on a serial device server: HOST a host name, an IPv4 address or an IPv6
// address in brackets, PORT a TCP port number.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

namespace platform {

enum class NameResolution {
  Device,    // out holds the device path a rule gave
  AsTyped,   // not of the device shape: the name is a path as typed (out holds it)
  NoDevice,  // of the device shape, but no rule gave a device; out holds ""
  TooLong,   // the resulting path does not fit in out; nothing usable
};

inline constexpr const char* kDeviceDirectory = "/dev";

// Whether the rules look at name at all: 1 to 8 upper-case letters and digits.
bool IsDeviceNameShape(const char* name);

// Resolves name by the rules above, looking for TTY devices in devDir (the
// tests pass a directory of their own; the platform passes /dev).
NameResolution ResolveDeviceName(const char* name, const char* devDir, char* out, std::size_t outSize);

inline constexpr const char* kNetworkPortScheme = "rfc2217://";
// A raw TCP stream (no telnet), and a UNIX stream socket: the consoles of
// virtual machines, raw device servers.
inline constexpr const char* kSocketPortScheme = "socket://";
inline constexpr const char* kUnixPortScheme = "unix:";

// Whether path names a port on a device server (begins with the scheme).
bool IsNetworkPortPath(const char* path);

// The host (brackets taken off) and the port number of a network port
// path; false when it is not well formed (no host, no port, a port that is
// not a number from 1 to 65535, a bracket not closed, brackets around
// anything but an IPv6 address, anything after the port, or a host longer
// than hostSize allows).
bool SplitNetworkPortPath(const char* path, char* host, std::size_t hostSize, unsigned* port);

// The same for any path of scheme://HOST:PORT (rfc2217:// or socket://):
// HOST:PORT after the scheme read by the same rules.
bool SplitHostPortPath(const char* path, const char* scheme, char* host, std::size_t hostSize, unsigned* port);

}  // namespace platform
