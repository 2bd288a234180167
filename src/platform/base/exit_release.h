// SPDX-License-Identifier: MIT
// Devices to let go on every way out of the process.  Internal to the
// platform layer.
//
// A real serial device is held with TIOCEXCL, a flag of the device itself:
// it outlives our descriptor while anyone else keeps the device open, and
// would keep every later non-root opener out.  (A pseudo-terminal, whose
// far end always keeps it open, is held by a flock alone: a SIGKILL gives
// no chance to clear anything.)
// DosClose clears it; these hooks clear it on the ways out that never reach
// DosClose (a fatal start-up exit, a signal, a crash).
//
// The read timing (VMIN, VTIME) a device had when it became the port is
// kept here too: the port's raw mode bounds every blocking read at a
// fraction of a second, which a program reading the device after Veltrax
// would take as the end of its data.  DosClose puts it back through the
// port's settings (TakeReadTiming); the ways out that never reach DosClose
// put it back here.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

namespace platform {

// fd now holds its device exclusively: clear that at any way out, until
// LetGoOfExclusive.  Silently does nothing when every slot is taken.
void ReleaseExclusiveAtExit(int fd);

// fd is no longer held (DosClose has cleared the flag).
void LetGoOfExclusive(int fd);

// fd's device had read timing vmin/vtime before it became the port: put it
// back at any way out, until TakeReadTiming.  A slot left by an earlier
// port on the same descriptor is taken over; silently does nothing when
// every slot is taken.
void RestoreReadTimingAtExit(int fd, cc_t vmin, cc_t vtime);

// The timing kept for fd, into *vmin and *vtime, and no longer kept; false
// when none is.
bool TakeReadTiming(int fd, cc_t* vmin, cc_t* vtime);

// Clears the flag of every device still held and puts back the read timing
// of every port still open.  Async-signal-safe.
void LetGoOfDevicesAtExit();

}  // namespace platform
