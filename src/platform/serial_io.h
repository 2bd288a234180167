// Reading and writing the serial port under its control block's read mode
// and time-outs.  Internal to the platform layer; DosRead and DosWrite come
// here for a port handle.
//
// Neither takes a lock, so a write from one thread goes through while a read
// on another thread waits on the same port.
#pragma once

#include <cstddef>

#include "platform/os2types.h"

namespace platform {

struct SerialPort;

// Reads up to cb bytes as the read mode says (com_driver.h).  Returns 0 with
// the count (possibly 0 after the read time-out); ERROR_READ_FAULT when the
// device failed, only once the read time-out has passed, with the count of
// bytes that came before the failure.
USHORT SerialRead(SerialPort& port, int fd, void* buf, USHORT cb, USHORT* got);

// Writes cb bytes.  Returns 0 when all went out; ERROR_SEM_TIMEOUT when the
// line took no byte for a whole write time-out; ERROR_WRITE_FAULT when the
// device failed, once the write time-out has passed.  *put is the count that
// went out in every case.
USHORT SerialWrite(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put);

}  // namespace platform
