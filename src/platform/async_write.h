// Background writes.
#pragma once

#include "platform/os2types.h"

// Starts writing cbBuf bytes of pBuf to hf in the background, as DosWrite
// would, and returns at once.  When the write has finished, *pusErrCode and
// *pcbWritten are filled in and only then is the semaphore cleared.  The
// buffer and both words belong to the write until the semaphore is cleared.
// One reusable worker carries the writes out in the order they were started.
//
// Returns 0 when the write was started.  Nonzero means it was not started:
// nothing is written and the semaphore is left untouched.
USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode,
                     PUSHORT pcbWritten);
