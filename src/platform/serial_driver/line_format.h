// SPDX-License-Identifier: MIT
// Pure mappings between the serial driver's packets and termios: the line
// format (data bits, parity, stop bits), the bit rates, and the flow control
// a device control block asks for.  Internal to the platform layer; kept free
// of system calls so that every mapping can be checked on its own.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

#include <optional>

#include "platform/base/os2types.h"
#include "platform/serial_driver/com_packets.h"

namespace platform {

// The c_cflag bits a line format decides; everything else is left alone.
inline constexpr tcflag_t kLineCflagMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// The c_cflag bits (within kLineCflagMask) for a format; empty when the
// format has none (data bits outside 5-8, parity above 4, stop code 1 or
// above 2).  Mark and space parity use CMSPAR, PARODD choosing mark.
std::optional<tcflag_t> LineFormatToCflag(LineCharacteristics format);

// The format that c_cflag describes; the inverse of LineFormatToCflag.
LineCharacteristics LineFormatFromCflag(tcflag_t cflag);

// The termios speed for a bit rate; empty when the rate is not one of the
// standard rates that fit in 16 bits (50 to 57600).  0 (hang up) is refused.
std::optional<speed_t> BitRateToSpeed(USHORT bitsPerSecond);

// The bit rate of a termios speed; empty for a speed not in the table
// above (the inverse of BitRateToSpeed).
std::optional<USHORT> SpeedToBitRate(speed_t speed);

// The bits one character takes on the line under c_cflag: a start bit, the
// data bits, a parity bit when there is parity, one or two stop bits.
unsigned CharacterBits(tcflag_t cflag);

// Microseconds one character takes on the line at the output speed and
// format of t, rounded up; 0 when the speed is not one of the table's.
unsigned CharacterTimeUs(const termios& t);

// Flow control a device control block asks for.
struct FlowControl {
  bool hardware;   // CRTSCTS
  bool xonOutput;  // IXON: XOFF from the far end holds our output
  bool xonInput;   // IXOFF: we send XOFF when our input queue fills
};

// Reads the handshake and flow bytes of a device control block.  Hardware
// flow control is on with CTS output handshaking (handshake bit 3) or RTS
// input handshaking (flow bits 6-7 = 10); XON/XOFF on output is flow bit 0,
// on input flow bit 1.
FlowControl FlowFromControlBlock(BYTE handshake, BYTE flow);

// What a device control block says about the DTR and RTS lines.
enum class LineMode {
  Off,        // mode 00: drop the line
  On,         // mode 01: raise it
  Unchanged,  // a handshaking mode: the line is left as it is
};
LineMode DtrModeFromControlBlock(BYTE handshake);
LineMode RtsModeFromControlBlock(BYTE flow);

}  // namespace platform
