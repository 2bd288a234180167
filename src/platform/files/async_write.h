// SPDX-License-Identifier: MIT
// Background writes.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

// Starts writing cbBuf bytes of pBuf to hf in the background, as DosWrite
// would, and returns without waiting for the device.  When the write has
// finished, *pusErrCode and *pcbWritten are filled in and only then is the
// semaphore cleared.  The buffer and both words belong to the write until
// the semaphore is cleared.  Writes are carried out in the order they were
// started.
//
// When no earlier write is still to be carried out, what the serial port
// takes at once is written before the call returns, without waiting; when
// that was all of it the semaphore is clear on return, otherwise one
// reusable worker writes the rest (and *pcbWritten counts both parts).
// Another handle is written whole by the caller when its descriptor reports
// room, which a regular file always does -- such a write holds the caller
// as DosWrite would -- and by the worker otherwise.
//
// Returns 0 when the write was started.  Nonzero means it was not started:
// nothing is written and the semaphore is left untouched.
USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode, PUSHORT pcbWritten);
