// SPDX-License-Identifier: MIT
// The pace of a line on a device server, as the port's writer keeps to it.
// Internal to the platform layer; pure (the caller gives the time), so that
// it is tested on its own.
//
// The server's UART sends what reaches it at the line rate; the TCP
// connection and the server's buffers in between would take far more, at
// once.  So the port keeps count of when the last byte it wrote leaves the
// line at the rate in force (a character's time each, from the bit rate and
// format), and hands the connection no more than about a UART's buffer
// ahead of that (serial_io.h keeps the writer to what PaceQueued reports).
// A drain before a format change waits until the last write's bytes have
// had their time at the set rate (PaceSettledAtUs), so that they leave the
// server's UART in the format they were written under: a server batches
// what its UART brings, so a rate shown over TCP can exceed the UART's own
// while the UART still sends at the set one.
//
// The rate the line shows: a line that brings more than twice the set rate
// over a window (200 ms) has no UART at that rate behind it (a
// pseudo-terminal, a USB modem on the server); it takes what is written at
// least as fast as it brings data, and the pace follows the rate it shows
// for as long as it goes on showing it.  A change of rate changes the time
// the bytes already ahead of the line take, never their number.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

namespace platform {

struct LinePace {
  unsigned charUs = 0;       // a character's time at the set rate; 0: not paced
  long long freeAtUs = 0;    // when the last byte written leaves the line
  long long aheadCharUs = 0; // the character time freeAtUs is reckoned in
  long long settledAtUs = 0; // when it leaves with the last write's bytes (kSettleBytes at most) at the set rate
  long long shownBytes = 0;  // bytes the line brought since shownFromUs
  long long shownFromUs = 0;
  long long shownPerWindow = 0;  // bytes a window at the rate shown; 0: none beyond twice the set one
};

// The set rate's character time (0: not paced).
void PaceSetRate(LinePace& pace, unsigned charUs);

// n bytes came from the line at nowUs.
void PaceNoteShown(LinePace& pace, long long nowUs, std::size_t n);

// n bytes were handed to the connection at nowUs.
void PaceNoteWritten(LinePace& pace, long long nowUs, std::size_t n);

// The bytes written that have not had their time on the line by nowUs.
int PaceQueued(const LinePace& pace, long long nowUs);

// When the last byte written leaves the line (at or before now: it has).
long long PaceFreeAtUs(const LinePace& pace);

// The most bytes a drain counts at the set rate: a writer's bound.
inline constexpr long long kSettleBytes = 512;

// When the last byte written has left at the latest: at the rate in force,
// and also with the last write's bytes (kSettleBytes at most) at the set
// rate behind those before them (the time a drain before a format change
// waits for).
long long PaceSettledAtUs(const LinePace& pace);

// A purge: what was written is dropped, nothing is ahead of the line.
void PaceDiscard(LinePace& pace, long long nowUs);

}  // namespace platform
