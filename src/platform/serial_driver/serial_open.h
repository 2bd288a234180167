// Opening and releasing the serial port: DosOpen and DosClose come here for
// a terminal device opened as the port.  Internal to the platform layer.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

#include "platform/base/os2types.h"

namespace platform {

// Makes the freshly opened terminal device fd the port of handle slot: the
// record starts afresh (the default control block, DTR and RTS on), the
// device is set up (serial_device.h: raw mode, DTR and RTS raised,
// TIOCEXCL) and the port is attached (port_return.h).  The caller has taken
// the exclusive flock.  On failure the device is left as it was found,
// apart from termios already restored.  Waits only briefly for the record's
// lock (platform.h: a thread may be suspended anywhere).
USHORT SerialOpen(std::size_t slot, int fd, const char* path);

// The same for a port on a device server (path rfc2217://HOST:PORT,
// net_device.h): connects within kConnectWaitMs, raises DTR and RTS, and
// makes the connection's local end the port, returned in *fd.
// ERROR_OPEN_FAILED when the server is not there or ends the connection.
inline constexpr int kConnectWaitMs = 5000;
USHORT SerialOpenNetwork(std::size_t slot, const char* path, int* fd);

// DosClose of the port, before the descriptor is closed: ends every reopen
// of it and undoes TIOCEXCL, so that the device (a pseudo-terminal outlives
// our open) can be opened again.  A lost port's descriptor is the
// placeholder: nothing to undo.  A network port lets its connection go (it
// ends once the descriptor is closed).  Takes no lock.
USHORT SerialRelease(std::size_t slot, int fd);

}  // namespace platform
