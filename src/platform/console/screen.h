// SPDX-License-Identifier: MIT
// Teletype output to the screen, and the driver's notices.  The screen is
// the user's terminal: standard output when it is a terminal, else the
// controlling terminal, else standard output as it is (console_mode.h).
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

// Writes the bytes to the screen unchanged (a lone LF moves down without
// returning to the margin) and returns once they are all written.
USHORT VioWrtTTY(const char* pch, USHORT cb, HVIO hvio);

namespace platform {

// Notices of the platform layer itself (the serial port lost and back):
// PostNotice queues a line (at most kNoticeMax bytes; a few wait at most,
// later ones are dropped) and writes nothing, so it may be called holding
// any lock.  ShowPostedNotices, called by the one platform thread that
// shows them (port_return.h) and holding no lock, writes the queued
// notices in the order posted -- but never into a line being typed: while
// KbdStringIn reads a line they wait, and just after a screen write that
// ended mid-line (the prompt before the line) they wait briefly.
inline constexpr unsigned kNoticeMax = 160;
void PostNotice(const char* text);
void ShowPostedNotices();

// KbdStringIn, around the reading of a line.
void LineInputBegins();
void LineInputEnds();
struct LineInputScope {
  LineInputScope() { LineInputBegins(); }
  ~LineInputScope() { LineInputEnds(); }
  LineInputScope(const LineInputScope&) = delete;
  LineInputScope& operator=(const LineInputScope&) = delete;
};

}  // namespace platform
