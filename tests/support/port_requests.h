// The serial driver's requests as the driver tests make them: opening a
// port the way start-up does, and the device-control requests the tests
// send again and again (bit rate, line format, device control block,
// status).  Each returns the driver's own result, for the test to check.
#pragma once

#include <array>
#include <string>

#include "platform/platform.h"

namespace vtest {

// Opens an existing device for reading and writing, held exclusively, as
// start-up opens the port.
USHORT OpenPort(const std::string& path, HFILE* port);

// Sets the bit rate (ASYNC_SETBAUDRATE).
USHORT SetRate(HFILE port, USHORT rate);

// Sets the line format (ASYNC_SETLINECTRL): data bits 5..8, parity 0..4
// (none, odd, even, mark, space), stop bits 0 (one), 1 (one and a half) or
// 2 (two).
USHORT SetLine(HFILE port, BYTE dataBits, BYTE parity, BYTE stopBits);

// The communication status byte (ASYNC_GETCOMMSTATUS, COM_STATUS_...); a
// failed query is recorded as a test failure and reads as 0.
BYTE PortStatus(HFILE port);

// The device control block: write and read time-outs in hundredths of a
// second, handshake, flow control and time-out flags, error and break
// replacement characters, XON and XOFF.
using Block = std::array<BYTE, 11>;

// The read-mode bits of the time-out flags.
inline constexpr BYTE kNormal = 0x02;            // wait for the whole count or the time-out
inline constexpr BYTE kWaitForSomething = 0x04;  // return with what there is, once there is something

// A block with the given time-outs and flags; by default handshake 01h and
// flow 40h (DTR and RTS raised, no flow control), XON 11h and XOFF 13h.
Block ControlBlock(USHORT writeCs, USHORT readCs, BYTE timeoutFlags, BYTE handshake = 0x01, BYTE flow = 0x40);

// Sets the device control block (ASYNC_SETDCBINFO).
USHORT SetControlBlock(HFILE port, Block block);

}  // namespace vtest
