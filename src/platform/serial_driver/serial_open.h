// SPDX-License-Identifier: MIT
// Opening and releasing the serial port: DosOpen and DosClose come here for
// a device opened as the port, of whatever kind (device_ops.h).  Internal
// to the platform layer.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

#include "platform/base/os2types.h"

namespace platform {

// Makes the freshly opened terminal device fd the port of handle slot: the
// record starts afresh (the default control block, DTR and RTS on), the
// device is set up (tty_kind.h: raw mode, DTR and RTS raised, TIOCEXCL)
// and the port is attached (port_return.h).  The caller has taken the
// exclusive flock.  On failure the device is left as it was found, apart
// from termios already restored.  Waits only briefly for the record's lock
// (platform.h: a thread may be suspended anywhere).
USHORT SerialOpen(std::size_t slot, int fd, const char* path);

// Whether path names a port whose kind opens it itself (device_kinds.h:
// rfc2217://HOST:PORT), which is no file to open.
bool SerialOpensPath(const char* path);

// The same as SerialOpen for such a path: the kind opens it within
// kConnectWaitMs and sets it up, and the port's descriptor is returned in
// *fd.  ERROR_OPEN_FAILED when the device is not there (a server not
// there, or one that ends the connection).
inline constexpr int kConnectWaitMs = 5000;
USHORT SerialOpenPath(std::size_t slot, const char* path, int* fd);

// DosClose of the port, before the descriptor is closed: ends every reopen
// of it and has its kind let the device go (undoing TIOCEXCL, so that the
// device -- a pseudo-terminal outlives our open -- can be opened again; a
// connection ends once the descriptor is closed).  A lost port's
// descriptor is the placeholder: nothing of the device to undo.  Takes no
// lock.
USHORT SerialRelease(std::size_t slot, int fd);

}  // namespace platform
