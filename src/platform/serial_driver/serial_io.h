// SPDX-License-Identifier: MIT
// Reading and writing the serial port under its control block's read mode
// and time-outs.  Internal to the platform layer; DosRead and DosWrite come
// here for a port handle.
//
// Neither takes a lock, so a write from one thread goes through while a read
// on another thread waits on the same port.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

#include "platform/base/os2types.h"

namespace platform {

struct SerialPort;

// Reads up to cb bytes as the read mode says (com_driver.h).  Returns 0 with
// the count (possibly 0 after the read time-out; bytes that came before a
// failure are delivered this way); ERROR_READ_FAULT with 0 bytes when the
// port is lost (port_return.h) and did not come back within the read
// time-out.  A port that comes back meanwhile is read on at once.  In
// wait-for-something mode a read that has nothing yet also returns, with 0
// bytes, as soon as another thread asks for a semaphore the caller holds
// (give_way.h), so that the caller can let it go.
USHORT SerialRead(SerialPort& port, int fd, void* buf, USHORT cb, USHORT* got);

// Writes cb bytes, keeping what waits between the port and the wire (the
// kind's output queue, device_ops.h) at most about a UART's buffer: a
// write hands the device only as much as keeps the queue within that
// bound and waits for the line to send the rest.  Returns 0 when all went
// out (to the device, its queue within the bound); ERROR_SEM_TIMEOUT when the
// line took no byte for a whole write time-out -- a shrinking output queue
// (TIOCOUTQ) counts as taking bytes, and the bytes still queued are allowed
// the time they need on the line at the bit rate in force before the
// time-out counts; ERROR_WRITE_FAULT when what went out is not known to be
// kept: the port is lost and did not come back within the write time-out (a
// second for writes without one), or a device that came back was lost again
// soon after and the device now in place has not yet lasted long enough
// (PortKeepsWrites, port_return.h).  A port that comes back
// meanwhile gets the rest.  *put is the count that went out in every case.
USHORT SerialWrite(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put);

// Writes what the device takes at once, without waiting: one write() of the
// open device, within the same bound.  True when that was all cb bytes -- SerialWrite would have
// returned 0 -- and false otherwise (no room, a lost port, an error), with
// *put the count taken in either case; SerialWrite is then for the rest,
// and finds any error again.
bool SerialWriteAtOnce(SerialPort& port, int fd, const void* buf, USHORT cb, USHORT* put);

// Discards what was written and has not yet left for the line (the
// kind's flush, device_ops.h): 0 when it was discarded, or when the port is
// lost (its device holds nothing of ours then); ERROR_NOT_SUPPORTED when
// the device cannot discard it.  Takes no lock.
USHORT SerialFlushOutput(SerialPort& port, int fd);

}  // namespace platform
