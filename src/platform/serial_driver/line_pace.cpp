// SPDX-License-Identifier: MIT
#include "platform/serial_driver/line_pace.h"

#include <algorithm>

namespace platform {
namespace {

constexpr long long kShownWindowUs = 200000;

// A character's time now: the set rate's, or the faster one the line shows.
long long CharUsNow(const LinePace& p, long long nowUs) {
  const bool showing = p.shownPerWindow > 0 && nowUs - p.shownFromUs < 2 * kShownWindowUs;
  if (!showing) return p.charUs;
  return std::max(1LL, std::min<long long>(p.charUs, kShownWindowUs / p.shownPerWindow));
}

// The bytes still ahead of the line are reckoned again at the rate in
// force now: as many bytes, each at the new character time.  Without it a
// change of rate would change their number instead (bytes written at the
// set rate, counted at a shown rate a hundred times faster, would hold the
// writer back for the whole of their old time).
void Rebase(LinePace& p, long long nowUs) {
  const long long charUs = CharUsNow(p, nowUs);
  if (charUs == p.aheadCharUs) return;
  if (p.freeAtUs > nowUs && p.aheadCharUs > 0) p.freeAtUs = nowUs + (p.freeAtUs - nowUs) * charUs / p.aheadCharUs;
  p.aheadCharUs = charUs;
}

}  // namespace

void PaceSetRate(LinePace& pace, unsigned charUs) { pace.charUs = charUs; }

void PaceNoteShown(LinePace& p, long long nowUs, std::size_t n) {
  if (p.charUs == 0) return;
  p.shownBytes += static_cast<long long>(n);
  const long long span = nowUs - p.shownFromUs;
  if (span < kShownWindowUs) return;
  const long long perWindow = p.shownBytes * kShownWindowUs / span;
  const long long atRate = kShownWindowUs / p.charUs;
  p.shownPerWindow = span < 2 * kShownWindowUs && perWindow > 2 * atRate ? perWindow : 0;
  p.shownBytes = 0;
  p.shownFromUs = nowUs;
  Rebase(p, nowUs);
}

void PaceNoteWritten(LinePace& p, long long nowUs, std::size_t n) {
  if (p.charUs == 0) return;
  Rebase(p, nowUs);
  // These bytes go once those before them have gone at the rate in force.
  // Only the last write's own bytes are counted at the set rate too: the
  // bytes before them had the time between the writes (an XModem receive's
  // ACKs, one a block, counted each at the set rate, would add up to a
  // writer's bound of character times after a receive on a line faster
  // than its set rate, and hold the format's restore back by seconds).
  const long long behind = std::max(p.freeAtUs, nowUs);
  p.freeAtUs = behind + static_cast<long long>(n) * p.aheadCharUs;
  p.settledAtUs = behind + std::min<long long>(static_cast<long long>(n), kSettleBytes) * p.charUs;
}

int PaceQueued(const LinePace& p, long long nowUs) {
  if (p.charUs == 0 || p.freeAtUs <= nowUs) return 0;
  const long long charUs = std::max(1LL, p.aheadCharUs);
  return static_cast<int>(std::min<long long>((p.freeAtUs - nowUs + charUs - 1) / charUs, 1 << 20));
}

long long PaceFreeAtUs(const LinePace& p) { return p.freeAtUs; }

long long PaceSettledAtUs(const LinePace& p) { return std::max(p.freeAtUs, p.settledAtUs); }

void PaceDiscard(LinePace& p, long long nowUs) {
  p.freeAtUs = std::min(p.freeAtUs, nowUs);
  p.settledAtUs = std::min(p.settledAtUs, nowUs);
}

}  // namespace platform
