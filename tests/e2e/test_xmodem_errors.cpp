// SPDX-License-Identifier: MIT
// Alt-R against a scripted sender, for what a real sender will not produce:
// damaged and out-of-order blocks, a cancel, silence, line noise, Esc, and
// files that cannot be opened or written.  The far end checks byte for byte
// what the receiver answers; every test ends by checking that the port has
// its settings back and shows received bytes again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/clock.h"
#include "support/harness.h"
#include "support/xmodem_blocks.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

using xmodem::Bytes;
using xmodem::Frame;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string Str(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }
std::string Data(std::uint8_t seed) { return Str(xmodem::BlockData(seed)); }

// Joins texts.  (GCC 12 warns falsely on literal + std::string at -O2.)
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

const std::string kNak = Str(xmodem::NAK);
const std::string kAck = Str(xmodem::ACK);
const std::string kAbort = Str(xmodem::kAbortSequence);
const std::string kFailed = "XModem receive failed\r\n";

class XModemScripted : public testing::Test {
 protected:
  virtual const char* PortSpec() const { return "COM1:9600,N,8,1"; }

  void SetUp() override {
    ASSERT_TRUE(vtest::StartTerminal(s, line, {PortSpec()}));
    portBefore = line.Line();
  }

  // Each step below checks what it expects and is used as
  // ASSERT_TRUE(step), so that the first failure ends the test.

  // Alt-R with the name; the receiver starts with one NAK.
  [[nodiscard]] testing::AssertionResult Begin(const std::string& name = "got.bin") {
    if (!xmodem::StartReceive(&s, name)) return testing::AssertionFailure() << "no receive prompt";
    return Answers(kNak) << " (the start NAK)";
  }

  [[nodiscard]] testing::AssertionResult Put(const std::string& bytes) {
    if (vtest::WriteAll(line.master(), bytes)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the far end could not write " << bytes.size() << " bytes";
  }

  // The far end receives exactly these bytes next.
  testing::AssertionResult Answers(const std::string& expected, Ms timeout = vtest::kLongWait) {
    std::string got;
    vtest::ReadExactly(line.master(), expected.size(), timeout, &got);
    if (got == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "far end got \"" << vtest::Escaped(got) << "\", expected \""
                                       << vtest::Escaped(expected) << "\"";
  }

  // A block sent and acknowledged.
  [[nodiscard]] testing::AssertionResult Accepted(std::uint8_t number, std::uint8_t seed) {
    testing::AssertionResult put = Put(Str(Frame(number, xmodem::BlockData(seed))));
    if (!put) return put;
    return Answers(kAck) << " (block " << int(number) << ")";
  }

  [[nodiscard]] testing::AssertionResult EndWithEot() {
    testing::AssertionResult step = Put(Str(xmodem::EOT));
    if (step) step = Answers(kAck) << " (the EOT)";
    if (!step) return step;
    if (!s.Expect(AsRawMessage("\r\nReceived EOT\r\n"))) return testing::AssertionFailure() << "no EOT message";
    if (!s.Expect(xmodem::SuccessLine("got.bin"))) return testing::AssertionFailure() << "no success line";
    return testing::AssertionSuccess();
  }

  // After the end: the receiver sends nothing more, the port has the
  // settings it had before, and the terminal shows received bytes again.
  void ExpectPortBack() {
    EXPECT_EQ(vtest::Escaped(vtest::ReadFor(line.master(), Ms(300))), "");
    const termios now = line.Line();
    EXPECT_TRUE(vtest::SameTermios(portBefore, now)) << vtest::TermiosDifference(portBefore, now);
    EXPECT_TRUE(xmodem::TerminalShowsLine(&s, line, "terminal again"));
  }

  bool ShownFailed() const { return s.Output().find(kFailed) != std::string::npos; }

  vtest::FarEnd line;
  vtest::Session s;
  termios portBefore{};
};

TEST_F(XModemScripted, EotAsFirstHeaderGivesAnEmptyFile) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_FALSE(ShownFailed());
  ASSERT_TRUE(vtest::FileExists(s.Path("got.bin")));
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")).size(), 0u);
}

TEST_F(XModemScripted, ReplacesAnExistingFile) {
  vtest::WriteFile(s.Path("got.bin"), std::string(1000, 'z'));
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

// Esc typed just as the sender's EOT comes is not lost: it ends the
// receive, as an Esc in any other wait does, and the file keeps the blocks.
TEST_F(XModemScripted, EscJustAfterTheEndOfFileEndsTheReceive) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(Put(Str(xmodem::EOT)));
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\nReceived EOT\r\n")));
  s.Send("\x1b");
  ASSERT_TRUE(Answers(kAbort));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage("\rXModem download aborted.             \r\n"), kFailed})));
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

// The transfer runs at 8N1 whatever the port had, and gives the port its
// own format back at the end.
class XModemTwoStopBits : public XModemScripted {
  const char* PortSpec() const override { return "COM1:9600,N,8,2"; }
};

TEST_F(XModemTwoStopBits, RunsAtOneStopBitAndRestoresTwo) {
  ASSERT_NE(portBefore.c_cflag & CSTOPB, 0u);
  ASSERT_TRUE(Begin());  // the start NAK goes out under the transfer's settings
  EXPECT_EQ(line.Line().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(line.Line().c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_NE(line.Line().c_cflag & CSTOPB, 0u);
}

// Every way out of a transfer gives the port its own format back (here two
// stop bits, where the transfer runs at one), and what the sender still had
// on the line behind the byte or block that ended it is dropped, not shown
// by the terminal afterwards.  An Esc, which ends the receive without
// waiting for the line, gives the format back too.
struct WayOut {
  const char* name;
  const char* file;
  bool blockFirst;      // block 1 is sent and acknowledged first
  std::string ending;   // what the sender puts on the line, then more; empty: Esc is typed
  std::string answer;   // what the far end gets back
  std::string message;  // on the screen
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class XModemWayOut : public XModemTwoStopBits, public testing::WithParamInterface<WayOut> {};

TEST_P(XModemWayOut, RestoresThePortAndDropsWhatFollowsOnTheLine) {
  const WayOut& w = GetParam();
  const std::string behind = "left on the line";
  ASSERT_TRUE(Begin(w.file));
  if (w.blockFirst) {
    ASSERT_TRUE(Accepted(1, 1));
  }
  if (w.ending.empty()) {
    s.Send("\x1b");
  } else {
    ASSERT_TRUE(Put(w.ending + behind));
  }
  ASSERT_TRUE(Answers(w.answer));
  ASSERT_TRUE(s.Expect(w.message));
  ExpectPortBack();
  EXPECT_EQ(s.Output().find(behind), std::string::npos) << "the terminal showed what followed the end";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, XModemWayOut,
    testing::Values(WayOut{"EndOfFile", "got.bin", true, Str(xmodem::EOT), kAck,
                           Cat({AsRawMessage("\r\nReceived EOT\r\n"), xmodem::SuccessLine("got.bin")})},
                    WayOut{"SenderCancels", "got.bin", true, Str(xmodem::CAN), "",
                           Cat({AsRawMessage("\rReceived CAN                         \r\n"), kFailed})},
                    WayOut{"SequenceFailure", "got.bin", true, Str(Frame(3, xmodem::BlockData(3))), kAbort,
                           Cat({AsRawMessage("\rSequence failure: expected 2, received 3\r\n"), kFailed})},
                    WayOut{"WriteFailure", "/dev/full", false, Str(Frame(1, xmodem::BlockData(1))), kAck + kAbort,
                           Cat({AsRawMessage(" bytes written\r\n"), kFailed})},
                    WayOut{"Escape", "got.bin", true, "", kAbort,
                           Cat({AsRawMessage("\rXModem download aborted.             \r\n"), kFailed})}),
    [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// Block 0 before any block is the repeat of the one before block 1; after
// 255 blocks, 0 is new and 255 the repeat.  Repeats are acknowledged, shown
// with the count unchanged, and not written.
TEST_F(XModemScripted, RepeatsAreAcknowledgedAndDroppedAcrossTheWrap) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(0, 99));
  ASSERT_TRUE(s.Expect("\rBytes received: 0\r"));
  std::string expected;
  for (int n = 1; n <= 255; ++n) {
    ASSERT_TRUE(Accepted(static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n)));
    expected += Data(static_cast<std::uint8_t>(n));
  }
  ASSERT_TRUE(s.Expect("\rBytes received: 32640\r"));
  ASSERT_TRUE(Accepted(255, 200));  // repeat: dropped
  ASSERT_TRUE(s.Expect("\rBytes received: 32640\r"));
  ASSERT_TRUE(Accepted(0, 0));  // new: the 256th block
  ASSERT_TRUE(s.Expect("\rBytes received: 32768\r"));
  ASSERT_TRUE(Accepted(0, 201));  // repeat of it
  ASSERT_TRUE(s.Expect("\rBytes received: 32768\r"));
  ASSERT_TRUE(Accepted(1, 1));  // the 257th block
  ASSERT_TRUE(s.Expect("\rBytes received: 32896\r"));
  expected += Data(0) + Data(1);
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_TRUE(vtest::ReadFile(s.Path("got.bin")) == expected);
}

// A block trickled byte by byte at the pace of a 1200 bit/s line takes
// longer than the block's one-second read time-out in all, but the time-out
// restarts with every byte.
TEST_F(XModemScripted, TrickledBlockIsAccepted) {
  ASSERT_TRUE(Begin());
  for (char c : Str(Frame(1, xmodem::BlockData(5)))) {
    ASSERT_TRUE(Put(std::string(1, c)));
    std::this_thread::sleep_for(Ms(9));
  }
  ASSERT_TRUE(Answers(kAck));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(5));
}

// A sender that pauses inside a block: a pause under the block's
// one-second read time-out is waited out and the block taken whole; a
// sender that stops for longer has its block refused as short, no sooner
// than that second after its last byte, and sends it again.
TEST_F(XModemScripted, APauseInsideABlockIsWaitedOutForASecond) {
  ASSERT_TRUE(Begin());
  const std::string first = Str(Frame(1, xmodem::BlockData(1)));
  ASSERT_TRUE(Put(first.substr(0, 61)));  // SOH and 60 bytes
  std::this_thread::sleep_for(Ms(500));
  ASSERT_TRUE(Put(first.substr(61)));
  ASSERT_TRUE(Answers(kAck)) << " (block 1, after a pause of half a second)";

  const std::string second = Str(Frame(2, xmodem::BlockData(2)));
  ASSERT_TRUE(Put(second.substr(0, 61)));
  const Clock::time_point lastByte = Clock::now();
  ASSERT_TRUE(Answers(kNak, Ms(5000))) << " (block 2, cut short)";
  EXPECT_GE(MsSince(lastByte), 900) << "the block was refused before a second of quiet";
  ASSERT_TRUE(s.Expect(AsRawMessage("\rPacket Error: bytes 60, packet 2, xpacket fd\r\n")));
  ASSERT_TRUE(Accepted(2, 2));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1) + Data(2));
}

struct BadBlock {
  const char* name;
  Bytes frame;
  std::string message;
};

Bytes WithByte(Bytes frame, std::size_t at, std::uint8_t value) {
  frame[at] = value;
  return frame;
}

Bytes Shortened(Bytes frame, std::size_t n) {
  frame.resize(n);
  return frame;
}

void PrintTo(const BadBlock& b, std::ostream* os) { *os << b.name; }

std::string BadName(const testing::TestParamInfo<BadBlock>& info) { return info.param.name; }

class XModemBadBlock : public XModemScripted, public testing::WithParamInterface<BadBlock> {};

// A damaged block is answered with NAK and counted; the block sent again
// is taken as block 1, once.
TEST_P(XModemBadBlock, IsRefusedWithItsMessageAndSentAgain) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Put(Str(GetParam().frame)));
  ASSERT_TRUE(s.Expect(AsRawMessage(GetParam().message)));
  ASSERT_TRUE(Answers(kNak));
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

const Bytes kGood1 = Frame(1, xmodem::BlockData(1));
const std::uint8_t kSum1 = xmodem::Checksum(xmodem::BlockData(1));

std::string ChecksumMessage(unsigned received, unsigned computed) {
  char text[80];
  std::snprintf(text, sizeof text, "\rChecksum error: received %x, computed %x\r\n", received, computed);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, XModemBadBlock,
    testing::Values(
        // The checksum is right for the data; only the complement is wrong.
        BadBlock{"ComplementWrong", WithByte(kGood1, 2, 0xFD), "\rPacket Error: bytes 131, packet 1, xpacket fd\r\n"},
        BadBlock{"NumberAndComplementDisagree", WithByte(kGood1, 1, 0x07),
                 "\rPacket Error: bytes 131, packet 7, xpacket fe\r\n"},
        // 130 of the 131 bytes after SOH: the read runs out after a second.
        BadBlock{"ShortBlock", Shortened(kGood1, 131), "\rPacket Error: bytes 130, packet 1, xpacket fe\r\n"},
        BadBlock{"ChecksumWrong", WithByte(kGood1, 131, static_cast<std::uint8_t>(kSum1 + 0x11)),
                 ChecksumMessage((kSum1 + 0x11) & 0xFF, kSum1)}),
    BadName);

// The error count goes back to 0 with every accepted block, new or a
// repeat: seven errors, a good block and seven more still go on, and so do
// seven errors, a repeat of the last block and seven more; eight in a row
// end the transfer.
TEST_F(XModemScripted, EightErrorsInARowEndButAGoodOrRepeatedBlockResetsTheCount) {
  ASSERT_TRUE(Begin());
  auto refuse = [&](int times, std::uint8_t number) {
    for (int i = 0; i < times; ++i) {
      // Alternate the two kinds of damage that need no time-out.
      Bytes f = Frame(number, xmodem::BlockData(number));
      if (i % 2 == 0)
        f[131] = static_cast<std::uint8_t>(f[131] + 1);
      else
        f[2] = static_cast<std::uint8_t>(f[2] + 1);
      ASSERT_TRUE(Put(Str(f)));
      ASSERT_TRUE(Answers(kNak)) << "error " << i + 1;
    }
  };
  refuse(7, 1);
  ASSERT_TRUE(Accepted(1, 1));
  refuse(7, 2);
  ASSERT_TRUE(Accepted(1, 1));  // the repeat: the sender missed the ACK
  refuse(7, 2);
  ASSERT_TRUE(Accepted(2, 2));
  refuse(8, 3);
  ASSERT_TRUE(Answers(kAbort));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage("\rError: timed out or too many errors  \r\n"), kFailed})));
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1) + Data(2));
}

// The one slow case: a sender that never answers gets the start NAK and
// one NAK after each of eight 10-second waits, then the abort sequence.  A
// sender has those ten seconds to begin (the user starts it on the other
// side after Alt-R): no NAK comes after less than half of them.
TEST_F(XModemScripted, SilentSenderGetsNineNaksThenTheAbortSequence) {
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  std::string got;
  const std::string expected = std::string(9, '\x15') + kAbort;
  ASSERT_TRUE(vtest::ReadExactly(line.master(), 1, Ms(30000), &got));  // the start NAK
  for (int wait = 1; wait <= 8; ++wait) {
    const Clock::time_point asked = Clock::now();
    std::string nak;
    vtest::ReadExactly(line.master(), 1, Ms(60000), &nak);
    got += nak;
    EXPECT_GE(MsSince(asked), 5000) << "NAK " << wait << " came before the sender had its ten seconds";
  }
  std::string abort;
  vtest::ReadExactly(line.master(), kAbort.size(), Ms(60000), &abort);
  got += abort;
  EXPECT_EQ(vtest::Escaped(got), vtest::Escaped(expected));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage("\rError: timed out or too many errors  \r\n"), kFailed}), Ms(60000)));
  ExpectPortBack();
}

// After a damaged block the receiver drops what the remote goes on sending
// until the line has been quiet for a tenth of a second, and only then
// answers: bytes 40 ms apart after the block keep it waiting, and the NAK
// comes about 0.1 s after the last of them.
TEST_F(XModemScripted, NakAfterABadBlockWaitsForATenthOfQuiet) {
  ASSERT_TRUE(Begin());
  Bytes bad = Frame(1, xmodem::BlockData(1));
  bad.back() = static_cast<std::uint8_t>(bad.back() + 1);  // wrong checksum
  ASSERT_TRUE(Put(Str(bad)));
  // The trickle stops early if the NAK comes while it lasts.
  Clock::time_point lastByte = Clock::now();
  std::string answer;
  for (int i = 0; i < 10 && answer.empty(); ++i) {
    ASSERT_TRUE(Put("x"));
    lastByte = Clock::now();
    ReadExactly(line.master(), 1, Ms(40), &answer);
  }
  if (answer.empty()) ReadExactly(line.master(), 1, Ms(2000), &answer);
  const long long quiet = MsSince(lastByte);
  ASSERT_EQ(Escaped(answer), Escaped(kNak));
  // The drain cannot end sooner than 100 ms after the byte it last took;
  // the upper bound leaves room for a loaded machine.
  EXPECT_GE(quiet, 95) << "the NAK came while the line was still busy";
  EXPECT_LE(quiet, 800) << "the drain went on long after the line was quiet";
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

TEST_F(XModemScripted, SequenceFailureAbortsAndKeepsTheBlocksWritten) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(Put(Str(Frame(3, xmodem::BlockData(3)))));
  ASSERT_TRUE(s.Expect(AsRawMessage("\rSequence failure: expected 2, received 3\r\n")));
  ASSERT_TRUE(Answers(kAbort));
  ASSERT_TRUE(s.Expect(kFailed));
  ExpectPortBack();
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

TEST_F(XModemScripted, CanFromTheSenderEndsWithoutAnAnswer) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(Put(Str(xmodem::CAN)));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage("\rReceived CAN                         \r\n"), kFailed})));
  ExpectPortBack();  // also: nothing was sent back after the block's ACK
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1));
}

// Bytes other than SOH, EOT and CAN between blocks are passed over: no NAK,
// no error counted, however many come; Esc is seen at the start of the
// next pass.
TEST_F(XModemScripted, LineNoiseIsPassedOverUntilEsc) {
  ASSERT_TRUE(Begin());
  const std::string junk = std::string("x\x00\xff\x15\x06\x02\x7f", 7);
  for (int i = 0; i < 30; ++i) {  // many more than the eight errors that would end it
    ASSERT_TRUE(Put(std::string(1, junk[i % junk.size()])));
    std::this_thread::sleep_for(Ms(50));
  }
  // Esc in the middle of the noise, which goes on as a noisy line's does:
  // the pass after the Esc ends the receive, no header wait runs out.
  s.Send("\x1b");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Put("n"));
    std::this_thread::sleep_for(Ms(50));
  }
  ASSERT_TRUE(s.Expect(AsRawMessage("\rXModem download aborted.             \r\n")));
  ASSERT_TRUE(Answers(kAbort));
  ASSERT_TRUE(s.Expect(kFailed));
  ExpectPortBack();
}

// A stray byte between blocks is passed over, and the next block puts the
// receiver back in step: the sender's EOT after the blocks is its end of
// file, acknowledged at once, however many blocks came since the noise.
TEST_F(XModemScripted, StrayBytesBeforeTheBlocksDoNotSpoilTheEot) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Put(Cat({"x", Str(Frame(1, xmodem::BlockData(1)))})));
  ASSERT_TRUE(Answers(kAck)) << " (block 1, after a stray byte)";
  ASSERT_TRUE(Put(Cat({"\xff", Str(Frame(2, xmodem::BlockData(2)))})));
  ASSERT_TRUE(Answers(kAck)) << " (block 2, after a stray byte)";
  ASSERT_TRUE(Accepted(3, 3));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  EXPECT_FALSE(ShownFailed());
  EXPECT_EQ(vtest::ReadFile(s.Path("got.bin")), Data(1) + Data(2) + Data(3));
}

// After a receive the terminal writes with its own time-out again, not the
// transfer's short one: a key typed to a far end that has stopped reading
// is reported as failed only after about a second.
TEST_F(XModemScripted, KeysAfterATransferHaveTheTerminalsWriteTimeOut) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(Accepted(1, 1));
  ASSERT_TRUE(EndWithEot());
  ExpectPortBack();
  ASSERT_EQ(tcflow(line.slave(), TCOOFF), 0);
  const Clock::time_point typed = Clock::now();
  s.Send("k");
  ASSERT_TRUE(s.Expect("COM Driver reports error", Ms(8000)));
  const long long took = MsSince(typed);
  EXPECT_GE(took, 700) << "the key's write gave up after " << took << " ms";
  EXPECT_LT(took, 5000);
  ASSERT_EQ(tcflow(line.slave(), TCOON), 0);
  // The refused key is dropped, not sent once the line reads again; keys
  // typed on right behind it would be dropped with it, so the next comes
  // after a pause.
  EXPECT_EQ(vtest::Escaped(vtest::ReadFor(line.master(), Ms(700))), "");
  EXPECT_TRUE(vtest::KeyReachesLine(s, line, "j"));
  ASSERT_TRUE(vtest::ExitAndCheck(s));
}

// An Alt key is not Esc: Alt-X (Esc and x in one go) and a cursor key typed
// while the receive waits for a block leave it going, and the block that
// comes after them is taken; a plain Esc then stops it.
TEST_F(XModemScripted, AltXAndCursorKeysDoNotStopItEscDoes) {
  ASSERT_TRUE(Begin());
  s.Send("\x1bx");
  s.Send("\x1b[A");
  // The line stays quiet for a while: the wait looks at the keyboard more
  // than once before the block comes.
  std::this_thread::sleep_for(Ms(600));
  ASSERT_TRUE(Accepted(1, 1)) << "an Alt key or a cursor key stopped the receive";
  EXPECT_EQ(s.Output().find("Exit to DOS?"), std::string::npos) << "Alt-X acted during the receive";
  s.Send("\x1b");
  ASSERT_TRUE(s.Expect(AsRawMessage("\rXModem download aborted.             \r\n")));
  ASSERT_TRUE(Answers(kAbort));
  ASSERT_TRUE(s.Expect(kFailed));
  ExpectPortBack();
}

// A file the system refuses: the message, the caller's summary, and the
// port never touched: no NAK goes out.
class XModemUnopenable : public XModemScripted, public testing::WithParamInterface<const char*> {};

TEST_P(XModemUnopenable, LeavesThePortUntouched) {
  ASSERT_TRUE(xmodem::StartReceive(&s, GetParam()));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage(Cat({"\r\n\nError Opening file: ", GetParam(), "\r\n"})), kFailed})));
  ExpectPortBack();
}

INSTANTIATE_TEST_SUITE_P(Names, XModemUnopenable, testing::Values("no-such-dir/got.bin", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] != '\0' ? "MissingDirectory" : "EmptyName");
                         });

// A file that opens but cannot be written: the block's ACK is already out,
// then the abort sequence follows.
TEST_F(XModemScripted, WriteFailureAbortsAfterTheAck) {
  ASSERT_TRUE(Begin("/dev/full"));
  ASSERT_TRUE(Put(Str(kGood1)));
  ASSERT_TRUE(Answers(kAck + kAbort));
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\nFile write error: ")));
  ASSERT_TRUE(s.Expect(Cat({AsRawMessage(" bytes written\r\n"), kFailed})));
  ExpectPortBack();
}

}  // namespace

namespace {

// A remote that never stops sending after a damaged block: the drain that
// follows the block gives up in bounded time, so Esc still ends the
// receive with its message and the abort sequence.
TEST_F(XModemScripted, EndlessStreamAfterABadBlockStillAnswersEsc) {
  ASSERT_TRUE(Begin());
  Bytes bad = Frame(1, xmodem::BlockData(1));
  bad.back() = static_cast<std::uint8_t>(bad.back() + 1);  // wrong checksum
  ASSERT_TRUE(Put(Str(bad)));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread flood([&] {
    const std::string chunk(512, 'x');
    while (!stop.load() && vtest::WriteAll(line.master(), chunk, Ms(2000))) sent += chunk.size();
  });
  // More than the pseudo-terminal holds: the receive is reading the stream.
  constexpr std::size_t kReading = 256 << 10;
  for (int i = 0; i < 1000 && sent.load() < kReading; ++i) std::this_thread::sleep_for(Ms(10));
  s.Send("\x1b");
  const bool aborted = s.Expect(AsRawMessage("\rXModem download aborted.             \r\n"));
  stop.store(true);
  flood.join();
  ASSERT_TRUE(aborted) << "Esc was not seen while the remote kept sending";
  std::string got;
  EXPECT_TRUE(vtest::ReadUntil(line.master(), kAbort, vtest::kLongWait, &got)) << vtest::Escaped(got);
  EXPECT_EQ(got.find_first_not_of(kNak), got.size() - kAbort.size()) << vtest::Escaped(got);
  ASSERT_TRUE(s.Expect(kFailed));
  ExpectPortBack();
}

}  // namespace

namespace {

// Esc while the receive waits on a sender that keeps it waiting: one that
// says nothing at all after the start NAK, or one that sends an SOH and then
// a byte every 40 ms, never a whole block and never a quiet line.  Esc ends
// the receive within a few seconds all the same, with its message and the
// abort sequence, at a slow bit rate as at a fast one.  Until then the
// receive waits without spinning: its thread holds the screen the receive
// loop asks for, which ends one wait of its reads, not every one.
struct StallingSender {
  const char* name;
  const char* portSpec;
  bool trickles;
};

void PrintTo(const StallingSender& c, std::ostream* os) { *os << c.name; }

class XModemEscWhileWaiting : public XModemScripted, public testing::WithParamInterface<StallingSender> {
  const char* PortSpec() const override { return GetParam().portSpec; }
};

TEST_P(XModemEscWhileWaiting, EndsTheReceiveWithinFiveSeconds) {
  ASSERT_TRUE(Begin());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    if (!GetParam().trickles) return;
    if (!vtest::WriteAll(line.master(), Str(xmodem::SOH))) return;
    // A minute at most, so that the test ends even when the receive does not.
    for (int i = 0; i < 1500 && !stop.load(); ++i) {
      if (!vtest::WriteAll(line.master(), "x")) return;
      std::this_thread::sleep_for(Ms(40));
    }
  });
  vtest::ExpectNoSpinFor(s, Ms(1500));
  s.Send("\x1b");
  const bool aborted = s.Expect(AsRawMessage("\rXModem download aborted.             \r\n"), Ms(5000));
  stop.store(true);
  sender.join();
  ASSERT_TRUE(aborted) << "Esc did not end the receive within 5 s";
  std::string got;
  EXPECT_TRUE(vtest::ReadUntil(line.master(), kAbort, vtest::kLongWait, &got)) << vtest::Escaped(got);
  ASSERT_TRUE(s.Expect(kFailed));
  ExpectPortBack();
}

INSTANTIATE_TEST_SUITE_P(Senders, XModemEscWhileWaiting,
                         testing::Values(StallingSender{"Silent", "COM1:9600,N,8,1", false},
                                         StallingSender{"TricklingAt300", "COM1:300,N,8,1", true},
                                         StallingSender{"TricklingAt19200", "COM1:19200,N,8,1", true}),
                         [](const testing::TestParamInfo<StallingSender>& info) { return info.param.name; });

}  // namespace
