// The packets of the serial driver's device-control requests.
#pragma once

#include "platform/platform.h"

#pragma pack(push, 1)
struct DeviceControlBlock {
  USHORT usWriteTimeout;  // hundredths of a second
  USHORT usReadTimeout;   // hundredths of a second
  BYTE fbCtlHndShake;     // 01h: DTR on, no output handshaking
  BYTE fbFlowReplace;     // 40h: RTS on, no XON/XOFF, no replacement
  BYTE fbTimeout;         // bit 0 clear: write time-out applies; bits 1-2 read mode
  BYTE bErrorReplacementChar;
  BYTE bBreakReplacementChar;
  BYTE bXONChar;
  BYTE bXOFFChar;
};

struct LineCharacteristics {
  BYTE bDataBits;  // 5 to 8
  BYTE bParity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  BYTE bStopBits;  // 0 one, 1 one and a half, 2 two
};

// What the line query returns: the line characteristics and a break byte.
struct LineQuery {
  LineCharacteristics line;
  BYTE bBreak;
};

struct ModemControl {
  BYTE fbModemOn;   // a 1 raises the signal (bit 0 DTR, bit 1 RTS)
  BYTE fbModemOff;  // a 0 drops the signal
};
#pragma pack(pop)

static_assert(sizeof(DeviceControlBlock) == 11);
static_assert(sizeof(LineCharacteristics) == 3);
static_assert(sizeof(LineQuery) == 4);
static_assert(sizeof(ModemControl) == 2);

// Time-out flag values.
inline constexpr BYTE DCB_READ_MODE_NORMAL = 0x02;
inline constexpr BYTE DCB_READ_MODE_WAIT_FOR_SOMETHING = 0x04;
