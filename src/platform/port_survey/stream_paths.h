// SPDX-License-Identifier: MIT
// The port paths that name a byte stream rather than a device: which kind a
// path is, and where it leads.  Pure.  Internal to the platform layer.
//
//   rfc2217://HOST:PORT   a line on a serial device server (telnet with the
//                         COM port option), as device_names.h reads it
//   socket://HOST:PORT    a raw TCP byte stream (a device server's raw mode,
//                         a virtual machine's console): no line settings
//   unix:PATH             a UNIX stream socket (a virtual machine's console):
//                         no line settings
// HOST and PORT follow the rfc2217:// form's rules for both TCP kinds.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

namespace platform {

enum class StreamKind { None, Rfc2217, RawTcp, UnixSocket };

inline constexpr std::size_t kUnixPathMax = 107;  // sockaddr_un's sun_path, less its terminating zero

// Which kind path names, by its scheme (None: a device path).
StreamKind StreamKindOf(const char* path);

// The host (brackets taken off) and TCP port of an rfc2217:// or socket://
// path; false when it is not well formed.
bool SplitTcpStreamPath(const char* path, char* host, std::size_t hostSize, unsigned* port);

// The socket's path in a unix: path; nullptr when it is empty or longer
// than kUnixPathMax.
const char* UnixSocketPathOf(const char* path);

}  // namespace platform
