// SPDX-License-Identifier: MIT
// The serial driver's requests as the driver tests make them: opening a
// port the way start-up does, and the device-control requests the tests
// send again and again (bit rate, line format, device control block,
// status).  Each returns the driver's own result, for the test to check.
#pragma once

#include <string>

#include "platform/platform.h"

namespace vtest {

// Opens an existing device for reading and writing, held exclusively, as
// start-up opens the port.
USHORT OpenPort(const std::string& path, HFILE* port);

// Sets the bit rate (ASYNC_SETBAUDRATE).
USHORT SetRate(HFILE port, USHORT rate);

// Sets the line format (ASYNC_SETLINECTRL): data bits 5..8, parity
// PARITY_*, stop bits STOP_BITS_*.
USHORT SetLine(HFILE port, BYTE dataBits, BYTE parity, BYTE stopBits);

// The communication status byte (ASYNC_GETCOMMSTATUS, COM_STATUS_...); a
// failed query is recorded as a test failure and reads as 0.
BYTE PortStatus(HFILE port);

// The device control block, as com_driver.h lays it out.
using Block = DeviceControlBlock;

// The read-mode bits of the time-out flags.
inline constexpr BYTE kNormal = DCB_READ_MODE_NORMAL;                        // wait for the whole count or the time-out
inline constexpr BYTE kWaitForSomething = DCB_READ_MODE_WAIT_FOR_SOMETHING;  // return once there is something

// A block with the given time-outs and flags; by default handshake 01h and
// flow 40h (DTR and RTS raised, no flow control), XON 11h and XOFF 13h.
Block ControlBlock(USHORT writeCs, USHORT readCs, BYTE timeoutFlags, BYTE handshake = 0x01, BYTE flow = 0x40);

// Sets the device control block (ASYNC_SETDCBINFO).
USHORT SetControlBlock(HFILE port, Block block);

}  // namespace vtest
