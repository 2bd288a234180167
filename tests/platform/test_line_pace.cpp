// SPDX-License-Identifier: MIT
// The pace of a device server's line, alone (pure): when the bytes written
// leave the line at the set rate, or at the faster rate the line shows.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/serial_driver/line_pace.h"

namespace {

using platform::LinePace;

struct PaceCase {
  const char* what;
  unsigned charUs;         // the set rate's character time; 0: not paced
  std::size_t shownBytes;  // what the line brought in the 200 ms up to t = 200 ms (0: nothing)
  long long writeAtUs;
  std::size_t written;
  long long lookAtUs;
  int queued;          // what PaceQueued then says
  long long freeAtUs;  // when the last byte leaves
};

// clang-format off
constexpr PaceCase kCases[] = {
    {"not paced",                          0,    0, 200000, 100, 200000,  0,      0},
    {"just written",                    1000,    0, 200000,  10, 200000, 10, 210000},
    {"half of it sent",                 1000,    0, 200000,  10, 205000,  5, 210000},
    {"all of it sent",                  1000,    0, 200000,  10, 210000,  0, 210000},
    {"a line showing 3x its set rate",  1000,  600, 200000,  30, 200000, 30, 209990},
    {"a line showing 1.5x: the set rate", 1000, 300, 200000, 30, 200000, 30, 230000},
    {"a shown rate no longer shown",    1000,  600, 700000,  30, 700000, 30, 730000},
};
// clang-format on

TEST(LinePace, TheLastByteWrittenLeavesAtTheRateInForce) {
  for (const PaceCase& c : kCases) {
    SCOPED_TRACE(c.what);
    LinePace pace;
    platform::PaceSetRate(pace, c.charUs);
    if (c.shownBytes > 0) platform::PaceNoteShown(pace, 200000, c.shownBytes);
    platform::PaceNoteWritten(pace, c.writeAtUs, c.written);
    EXPECT_EQ(platform::PaceQueued(pace, c.lookAtUs), c.queued);
    EXPECT_EQ(platform::PaceFreeAtUs(pace), c.freeAtUs);
  }
}

// Writes queue behind what has not left yet; a quiet line starts afresh;
// a purge leaves nothing ahead.
TEST(LinePace, WritesQueueBehindEachOtherAndAPurgeEmptiesTheLine) {
  LinePace pace;
  platform::PaceSetRate(pace, 1000);
  platform::PaceNoteWritten(pace, 0, 10);
  platform::PaceNoteWritten(pace, 2000, 10);
  EXPECT_EQ(platform::PaceFreeAtUs(pace), 20000);
  EXPECT_EQ(platform::PaceQueued(pace, 2000), 18);
  platform::PaceNoteWritten(pace, 50000, 1);
  EXPECT_EQ(platform::PaceFreeAtUs(pace), 51000);
  platform::PaceNoteWritten(pace, 51000, 100);
  platform::PaceDiscard(pace, 52000);
  EXPECT_EQ(platform::PaceQueued(pace, 52000), 0);
  EXPECT_EQ(platform::PaceSettledAtUs(pace), 52000);
}

// A server's TCP can bring a UART's bytes in bursts far above its rate, so
// the writer may go at the rate shown; but a drain before a format change
// gives the last bytes their time at the set rate (XModem's last ACK), and
// no more than a writer's bound of them.
TEST(LinePace, ADrainGivesTheLastBytesTheirTimeAtTheSetRate) {
  LinePace pace;
  platform::PaceSetRate(pace, 1000);
  platform::PaceNoteShown(pace, 0, 1);
  platform::PaceNoteShown(pace, 200000, 6000);  // 30x the set rate
  platform::PaceNoteWritten(pace, 200000, 1);
  EXPECT_LT(platform::PaceFreeAtUs(pace), 201000);
  EXPECT_EQ(platform::PaceSettledAtUs(pace), 201000);
  platform::PaceNoteWritten(pace, 300000, 100000);  // a long upload at the rate shown
  EXPECT_EQ(platform::PaceSettledAtUs(pace), std::max(platform::PaceFreeAtUs(pace), 300000 + 512 * 1000LL));
  // Many ACKs, one every 100 us while the line shows its fast rate: the
  // last one has its time at the set rate, not all of them in a row.
  platform::PaceDiscard(pace, 400000);
  platform::PaceNoteShown(pace, 400000, 6000);
  for (long long t = 400000; t < 500000; t += 100) platform::PaceNoteWritten(pace, t, 1);
  EXPECT_LE(platform::PaceSettledAtUs(pace), 499900 + 1000 + 100);
  EXPECT_GE(platform::PaceSettledAtUs(pace), 499900 + 1000);
}

// The bytes written at the set rate are as many once the line shows a
// faster one: the writer (an XModem receive's ACKs, whose thread is also
// the only reader) is held back by what it wrote, not by their old time
// counted at the new rate.
TEST(LinePace, ARateChangeKeepsTheNumberOfBytesAhead) {
  LinePace pace;
  platform::PaceSetRate(pace, 1000);
  platform::PaceNoteShown(pace, 0, 1);
  platform::PaceNoteWritten(pace, 150000, 100);   // at the set rate: leaves by 250 ms
  platform::PaceNoteShown(pace, 200000, 6000);    // 30x the set rate, from now on
  EXPECT_EQ(platform::PaceQueued(pace, 200000), 50);
  EXPECT_LT(platform::PaceFreeAtUs(pace), 200000 + 50 * 40);
  platform::PaceNoteWritten(pace, 200000, 10);
  EXPECT_EQ(platform::PaceQueued(pace, 200000), 60);
}

}  // namespace
