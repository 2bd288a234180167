// SPDX-License-Identifier: MIT
// Termios requests: what a change of the port's settings asks of the
// device, built from the driver's packets or from settings in force, and
// checked against settings read back.  Internal to the platform layer;
// pure (no system calls), so every mapping can be checked on its own.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

#include <array>
#include <cstddef>

#include "platform/serial_driver/line_format.h"

namespace platform {

// Within each mask, the bits wanted; a speed when the speed changes; up to
// four control characters.  Everything outside the masks is left alone.
struct TermiosRequest {
  tcflag_t iflagMask = 0, iflagBits = 0;
  tcflag_t oflagMask = 0, oflagBits = 0;
  tcflag_t cflagMask = 0, cflagBits = 0;
  tcflag_t lflagMask = 0, lflagBits = 0;
  bool setSpeed = false;
  speed_t speed = B0;
  struct ControlChar {
    int index;
    cc_t value;
  };
  std::array<ControlChar, 4> cc{};
  std::size_t ccCount = 0;
};

// The settings `current` with the request applied.
termios ApplyTermiosRequest(const termios& current, const TermiosRequest& request);

// Whether `actual` holds everything the request asks.
bool TermiosRequestHonoured(const termios& actual, const TermiosRequest& request);

// The longest a blocking read of the port waits for its first byte in raw
// mode (VTIME, in tenths of a second): such a read returns whatever has
// come as soon as anything has, or nothing once this passed (VMIN 0).
// Nonzero: with VMIN 0 and VTIME 0 a non-blocking read of an empty device
// would return 0, the sign of a hang-up, instead of EAGAIN.
inline constexpr cc_t kRawReadBoundDs = 2;

// The port's raw mode, as a change of the device's own settings: no
// translation either way, no line discipline, no echo, no signals, receiver
// on, modem status lines ignored, no flow control, reads that poll can wait
// for byte by byte and that block at most kRawReadBoundDs (VMIN 0, VTIME
// kRawReadBoundDs), and the XON/XOFF characters given.
TermiosRequest RawModeRequest(cc_t xon, cc_t xoff);

// The read timing alone (VMIN and VTIME): what a device held before the
// raw mode, put back when the port is closed.
TermiosRequest ReadTimingRequest(cc_t vmin, cc_t vtime);

// Input and output speed (41h).
TermiosRequest BitRateRequest(speed_t speed);

// Data bits, parity and stop bits (42h): cflagBits within kLineCflagMask.
TermiosRequest LineFormatRequest(tcflag_t cflagBits);

// The flow control of a device control block (53h) and its XON/XOFF
// characters.
TermiosRequest FlowControlRequest(FlowControl flow, cc_t xon, cc_t xoff);

// The same three parts of settings in force, so that a fresh device can be
// given them back one by one.
TermiosRequest BitRateOf(const termios& t);
TermiosRequest LineFormatOf(const termios& t);
TermiosRequest FlowControlOf(const termios& t);

}  // namespace platform
