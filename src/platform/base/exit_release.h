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
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

namespace platform {

// fd now holds its device exclusively: clear that at any way out, until
// LetGoOfExclusive.  Silently does nothing when every slot is taken.
void ReleaseExclusiveAtExit(int fd);

// fd is no longer held (DosClose has cleared the flag).
void LetGoOfExclusive(int fd);

// Clears the flag of every device still held.  Async-signal-safe.
void ReleaseExclusiveDevices();

}  // namespace platform
