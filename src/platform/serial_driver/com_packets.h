// SPDX-License-Identifier: MIT
// The serial driver's request codes and packets (DosDevIOCtl, com_driver.h):
// the structures laid out byte for byte as the requests carry them, the
// control block's flags and the status bits.  Data only.
//
// Control block flags the driver acts on:
//   handshake bits 0-1: DTR mode (01 raise; 00 drop; 10, 11 leave as is);
//     bit 3 CTS output handshaking (hardware flow control, CRTSCTS);
//   flow bit 0 XON/XOFF on output (IXON), bit 1 XON/XOFF on input (IXOFF);
//     bits 6-7 RTS mode (01 raise; 00 drop; 10 input handshaking, which
//     also turns CRTSCTS on; 11 leave as is);
//   time-out bit 0 set: writes wait without limit (no write time-out);
//   time-out bits 1-2 read mode: 01 normal, 10 wait-for-something,
//     11 no wait; 00 is refused;
//   XON and XOFF characters: the device's VSTART and VSTOP.
// Other bits are stored and reported back but change nothing on Linux.
// A time-out of n waits n hundredths of a second (0: no waiting).
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <cstddef>

#include "platform/base/os2types.h"

inline constexpr USHORT IOCTL_ASYNC = 1;

inline constexpr USHORT ASYNC_SETBAUDRATE = 0x41;
inline constexpr USHORT ASYNC_SETLINECTRL = 0x42;
inline constexpr USHORT ASYNC_SETMODEMCTRL = 0x46;
inline constexpr USHORT ASYNC_SETDCBINFO = 0x53;
inline constexpr USHORT ASYNC_GETLINECTRL = 0x62;
inline constexpr USHORT ASYNC_GETCOMMSTATUS = 0x64;
inline constexpr USHORT ASYNC_GETDCBINFO = 0x73;

inline constexpr USHORT IOCTL_GENERAL = 0x0B;
inline constexpr USHORT DEV_FLUSHOUTPUT = 0x02;

#pragma pack(push, 1)

// The device control block of 53h and 73h.
struct DeviceControlBlock {
  USHORT usWriteTimeout;  // hundredths of a second
  USHORT usReadTimeout;   // hundredths of a second
  BYTE fbCtlHndShake;     // handshake flags: bits 0-1 DTR mode, bit 3 CTS output handshaking
  BYTE fbFlowReplace;     // flow flags: bit 0 XON/XOFF on output, bit 1 on input, bits 6-7 RTS mode
  BYTE fbTimeout;         // time-out flags: bit 0 no write time-out, bits 1-2 read mode (DCB_*)
  BYTE bErrorReplacementChar;
  BYTE bBreakReplacementChar;
  BYTE bXONChar;
  BYTE bXOFFChar;

  friend bool operator==(const DeviceControlBlock&, const DeviceControlBlock&) = default;
};

// The line of 42h, and the first three bytes of 62h's answer.
struct LineCharacteristics {
  BYTE bDataBits;  // 5 to 8
  BYTE bParity;    // PARITY_*
  BYTE bStopBits;  // STOP_BITS_*

  friend bool operator==(const LineCharacteristics&, const LineCharacteristics&) = default;
};

// What 62h answers: the line characteristics and a break byte.
struct LineQuery {
  LineCharacteristics line;
  BYTE bBreak;
};

// The masks of 46h: a 1 in fbModemOn raises a signal, a 0 in fbModemOff
// drops it (MODEM_DTR, MODEM_RTS).
struct ModemControl {
  BYTE fbModemOn;
  BYTE fbModemOff;
};

#pragma pack(pop)

static_assert(sizeof(DeviceControlBlock) == 11);
static_assert(offsetof(DeviceControlBlock, usReadTimeout) == 2);
static_assert(offsetof(DeviceControlBlock, fbCtlHndShake) == 4);
static_assert(offsetof(DeviceControlBlock, fbFlowReplace) == 5);
static_assert(offsetof(DeviceControlBlock, fbTimeout) == 6);
static_assert(offsetof(DeviceControlBlock, bErrorReplacementChar) == 7);
static_assert(offsetof(DeviceControlBlock, bXONChar) == 9);
static_assert(offsetof(DeviceControlBlock, bXOFFChar) == 10);
static_assert(sizeof(LineCharacteristics) == 3);
static_assert(sizeof(LineQuery) == 4);
static_assert(offsetof(LineQuery, bBreak) == 3);
static_assert(sizeof(ModemControl) == 2);

// Time-out flags (fbTimeout).
inline constexpr BYTE DCB_NO_WRITE_TIMEOUT = 0x01;
inline constexpr BYTE DCB_READ_MODE_MASK = 0x06;
inline constexpr BYTE DCB_READ_MODE_NORMAL = 0x02;
inline constexpr BYTE DCB_READ_MODE_WAIT_FOR_SOMETHING = 0x04;
inline constexpr BYTE DCB_READ_MODE_NO_WAIT = 0x06;

// Parity and stop-bit codes of LineCharacteristics.
inline constexpr BYTE PARITY_NONE = 0;
inline constexpr BYTE PARITY_ODD = 1;
inline constexpr BYTE PARITY_EVEN = 2;
inline constexpr BYTE PARITY_MARK = 3;
inline constexpr BYTE PARITY_SPACE = 4;
inline constexpr BYTE STOP_BITS_ONE = 0;
inline constexpr BYTE STOP_BITS_ONE_AND_HALF = 1;
inline constexpr BYTE STOP_BITS_TWO = 2;

// The signals of ModemControl's masks.
inline constexpr BYTE MODEM_DTR = 0x01;
inline constexpr BYTE MODEM_RTS = 0x02;

// Bits of the 64h status byte; every other bit is 0.
// WRITE_TIMEOUT: set by a write that ran out of time with bytes unsent,
//   cleared by the next write that sends all of its bytes.
// DEVICE_ERROR: set when a read, a write or a settings change found the
//   device failed (unplugged, hung up, I/O error), cleared when a later read
//   or write moves data again, or when a lost port is back.
// LINE_ERROR: a break, framing, parity or overrun error came in on the line
//   since the port was opened, came back, or was last asked for its status
//   (a real UART's counters; a device server's line-state notices; never on
//   a pseudo-terminal); cleared by the asking.
inline constexpr BYTE COM_STATUS_WRITE_TIMEOUT = 0x01;
inline constexpr BYTE COM_STATUS_DEVICE_ERROR = 0x02;
inline constexpr BYTE COM_STATUS_LINE_ERROR = 0x04;
