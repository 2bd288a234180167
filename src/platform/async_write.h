// Background writes.
#pragma once

#include "platform/os2types.h"

// Starts writing cbBuf bytes of pBuf to hf in the background, as DosWrite
// would, and returns without waiting for the device.  When the write has
// finished, *pusErrCode and *pcbWritten are filled in and only then is the
// semaphore cleared.  The buffer and both words belong to the write until
// the semaphore is cleared.  Writes are carried out in the order they were
// started.
//
// When no earlier write is still to be carried out and the device reports
// room, the write is made before the call returns (the semaphore is then
// clear on return); otherwise one reusable worker makes it.  A device that
// reports room yet takes only part of the block would hold the caller for
// the rest, as DosWrite would; a terminal (serial line or pseudo-terminal)
// reports room only while it has a few hundred bytes free, more than a
// block of the upload.
//
// Returns 0 when the write was started.  Nonzero means it was not started:
// nothing is written and the semaphore is left untouched.
USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode,
                     PUSHORT pcbWritten);
