// SPDX-License-Identifier: MIT
// Alt-R against the real sender over a noisy line: lrzsz's sx on a pty pair
// of its own, joined to the port's far end by a relay that corrupts, drops,
// duplicates and holds back bytes in both directions from a seeded
// generator.  Whatever the noise does, a transfer ends within the
// protocol's bounds, either with "received successfully" and exactly the
// sent file padded to whole blocks, or with its failure message and
// "XModem receive failed" and a file of correct whole blocks so far; the
// port gets its own settings back and the terminal shows received bytes
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/xmodem_receive.h"
#include "support/xmodem_relay.h"
#include "support/xmodem_sx.h"

using namespace vtest;

namespace {

// The transfer's own bound is about 80 s of silence (nine header waits of
// 10 s); a noisy transfer that is still running after this has hung.
constexpr Ms kCaseLimit{150000};

const std::string kFailed = "XModem receive failed\r\n";

// The closing messages of a failed transfer, one of which must come before
// kFailed.
constexpr const char* kFailureReasons[] = {
    "\rError: timed out or too many errors  \r\n",
    "\rReceived CAN                         \r\n",
    "\rSequence failure: expected ",
};

// Sender to receiver: the blocks.  Per byte, in parts per million: a
// corrupted or dropped byte costs a NAK and a resend, so these rates give a
// handful of damaged blocks in a file of a few hundred.  Duplicates are kept
// rare: a doubled data byte shifts the rest of the block, and the 8-bit
// checksum misses that one time in 256.  Hold-ups stay well under the 1 s
// block time-out, so they test reads that come in pieces, not time-outs.
RelayFaults ToReceiver(std::uint32_t seed) {
  RelayFaults f;
  f.seed = seed;
  f.corruptPpm = 300;
  f.dropPpm = 100;
  f.duplicatePpm = 40;
  f.delayPpm = 400;
  f.maxDelayMs = 250;
  return f;
}

// Receiver to sender: one ACK or NAK per block, so the rates are higher to
// have a few of them hit; a lost answer costs a header wait of 10 s.
RelayFaults ToSender(std::uint32_t seed) {
  RelayFaults f;
  f.seed = seed * 7919u + 1u;
  f.corruptPpm = 1000;
  f.dropPpm = 1000;
  f.duplicatePpm = 300;
  f.delayPpm = 3000;
  f.maxDelayMs = 250;
  return f;
}

struct NoiseCase {
  const char* name;
  std::uint32_t seed;
  std::size_t size;
  const char* portSpec;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<NoiseCase>& info) { return info.param.name; }

enum class Outcome { Received, Failed, Hung };

// Waits for the receive to end one way or the other.
Outcome AwaitOutcome(const vtest::Session& s, const std::string& success, Ms limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string shown = s.Output();
    if (shown.find(success) != std::string::npos) return Outcome::Received;
    if (shown.find(kFailed) != std::string::npos) return Outcome::Failed;
    std::this_thread::sleep_for(Ms(50));
  }
  return Outcome::Hung;
}

// Where two files first differ, for failure messages.
std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "first difference in block " + std::to_string(at / 128 + 1) + " at byte " + std::to_string(at % 128);
}

// One line of what befell a case, for whoever reads the test's output.
void PrintCourse(const NoiseCase& c, Outcome outcome, double seconds, const Relay& relay, std::size_t checksumErrors,
                 std::size_t packetErrors) {
  std::cout << "[ noise    ] " << c.name << ": "
            << (outcome == Outcome::Received ? "received"
                : outcome == Outcome::Failed ? "failed"
                                             : "hung")
            << " in " << seconds << " s; to receiver: " << relay.countsAToB.carried.load() << " bytes, "
            << relay.countsAToB.corrupted.load() << " corrupted, " << relay.countsAToB.dropped.load() << " dropped, "
            << relay.countsAToB.duplicated.load() << " doubled, " << relay.countsAToB.delayed.load()
            << " held; to sender: " << relay.countsBToA.carried.load() << " bytes, "
            << relay.countsBToA.corrupted.load() << " corrupted, " << relay.countsBToA.dropped.load() << " dropped, "
            << relay.countsBToA.duplicated.load() << " doubled; shown " << checksumErrors << " checksum and "
            << packetErrors << " packet errors\n";
}

class XModemNoisyLine : public testing::TestWithParam<NoiseCase> {};

TEST_P(XModemNoisyLine, EndsCorrectlyWithinBoundsAndRestoresThePort) {
  const NoiseCase& c = GetParam();
  vtest::FarEnd line;
  vtest::Session s;
  ASSERT_TRUE(vtest::StartTerminal(s, line, {c.portSpec}));
  const termios portBefore = line.Line();

  const std::string data = vtest::RandomBytes(c.size, c.seed);
  const std::string padded = xmodem::PaddedWithSub(data);
  const std::string source = s.Path("source.bin");
  vtest::WriteFile(source, data);

  SxSender sx;
  ASSERT_TRUE(StartSx(source, &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), ToReceiver(c.seed), ToSender(c.seed)));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  const std::string success = xmodem::SuccessLine("got.bin");
  const Outcome outcome = AwaitOutcome(s, success, kCaseLimit);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t damagedToReceiver = relay.countsAToB.corrupted.load() + relay.countsAToB.dropped.load();
  const std::string shown = s.Output();

  // sx ends at once on the EOT's ACK or the abort; when that answer was
  // lost it would go on trying for minutes, so it gets a short while and is
  // then killed.  Only then does the relay stop, so the answer is not cut.
  (void)FinishSx(&sx, Ms(5000));
  StopRelay(&relay);
  CloseSx(&sx);

  const std::size_t checksumErrors = vtest::Count(shown, "\rChecksum error: received ");
  const std::size_t packetErrors = vtest::Count(shown, "\rPacket Error: bytes ");
  PrintCourse(c, outcome, seconds, relay, checksumErrors, packetErrors);

  ASSERT_NE(outcome, Outcome::Hung) << "no end of the transfer within " << kCaseLimit.count() << " ms";
  ASSERT_TRUE(vtest::FileExists(s.Path("got.bin")));
  const std::string got = vtest::ReadFile(s.Path("got.bin"));
  if (outcome == Outcome::Received) {
    EXPECT_EQ(shown.find(kFailed), std::string::npos);
    EXPECT_NE(shown.find(vtest::AsRawMessage("\r\nReceived EOT\r\n")), std::string::npos);
    EXPECT_EQ(got.size(), padded.size());
    EXPECT_TRUE(got == padded) << "the received file differs from the sent one, " << FirstDifference(got, padded);
  } else {
    bool reasonShown = false;
    for (const char* reason : kFailureReasons) {
      const std::size_t at = shown.find(vtest::AsRawMessage(reason));
      reasonShown = reasonShown || (at != std::string::npos && at < shown.find(kFailed));
    }
    EXPECT_TRUE(reasonShown) << "failed without its reason";
    EXPECT_EQ(shown.find(success), std::string::npos);
    // The blocks written before the failure are the file's first blocks.
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_LE(got.size(), padded.size());
    EXPECT_TRUE(padded.compare(0, got.size(), got) == 0) << "a written block differs, " << FirstDifference(got, padded);
  }
  // A damaged byte inside a block is always reported; only one on an SOH
  // or the EOT can go by unremarked, and two of those are very unlikely.
  if (damagedToReceiver >= 2) {
    EXPECT_GT(checksumErrors + packetErrors, 0u);
  }

  const termios portAfter = line.Line();
  EXPECT_EQ(cfgetospeed(&portAfter), cfgetospeed(&portBefore));
  EXPECT_EQ(portAfter.c_cflag & CSTOPB, portBefore.c_cflag & CSTOPB);
  EXPECT_EQ(portAfter.c_cflag & CSIZE, portBefore.c_cflag & CSIZE);
  EXPECT_TRUE(vtest::SameTermios(portBefore, portAfter)) << vtest::TermiosDifference(portBefore, portAfter);
  EXPECT_TRUE(xmodem::TerminalShowsLine(&s, line, "after the noisy transfer"));
  ASSERT_TRUE(vtest::ExitAndCheck(s));
}

// Sizes between 16 and 64 KiB, none a whole number of blocks; a port with
// two stop bits shows that the transfer's own format is undone.
//
// With the same seed and the same file the faults fall on the same bytes,
// so each case takes the same course every run.  The seeds are picked: an
// 8-bit checksum cannot see every damage (two flips of the same bit that
// cancel, a doubled byte whose shift happens to keep the sum); a seed that
// meets one of those reports the file as different, and these do not.
// Seed 12 damages an SOH, so that the receiver looks for a header among the
// block's data and finds a 04h there: it must not take it for the sender's
// EOT and end with the file cut short.  Seed 1 fails: a doubled ACK puts the
// sender a block ahead, and the receiver gives up on the sequence.  Seeds 9
// and 30 lose answers to the sender, each costing a 10 s header wait.
INSTANTIATE_TEST_SUITE_P(Seeds, XModemNoisyLine,
                         testing::Values(NoiseCase{"Seed1", 1, 16 * 1024 + 77, "COM1:9600,N,8,1"},
                                         NoiseCase{"Seed2", 2, 24 * 1024 + 5, "COM1:19200,N,8,2"},
                                         NoiseCase{"Seed4", 4, 48 * 1024 + 1, "COM1:1200,N,8,1"},
                                         NoiseCase{"Seed9", 9, 55 * 1024 + 669, "COM1:9600,N,8,1"},
                                         NoiseCase{"Seed12", 12, 40000, "COM1:9600,N,8,1"},
                                         NoiseCase{"Seed30", 30, 20 * 1024 + 182, "COM1:19200,N,8,2"}),
                         CaseName);

}  // namespace
