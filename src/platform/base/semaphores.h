// SPDX-License-Identifier: MIT
// RAM semaphores.  A semaphore is a ULONG in the caller's storage, zero when
// clear and free, so semaphores in zero-initialised storage start clear.  The
// services take its address as an HSEM.
//
// Time-outs are in milliseconds; SEM_INDEFINITE_WAIT waits for ever and
// SEM_IMMEDIATE_RETURN does not wait.  A call that runs out of time returns
// ERROR_SEM_TIMEOUT and changes nothing.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

inline constexpr LONG SEM_INDEFINITE_WAIT = -1;
inline constexpr LONG SEM_IMMEDIATE_RETURN = 0;

// Sets the semaphore.
USHORT DosSemSet(HSEM hsem);

// Clears the semaphore and wakes every thread waiting on it.  As a lock it
// is handed to the longest waiting requester, so a thread that releases and
// requests again at once cannot starve another.
USHORT DosSemClear(HSEM hsem);

// Waits until the semaphore is clear, then sets it: the caller owns it.
// A request that has to wait ends the owner's port read in wait-for-
// something mode when that read has nothing yet (com_driver.h), so that a
// thread holding the semaphore across such reads lets it go within
// moments, not after the read's time-out.
USHORT DosSemRequest(HSEM hsem, LONG lTimeout);

// Waits until the semaphore is clear; does not set it.
USHORT DosSemWait(HSEM hsem, LONG lTimeout);
