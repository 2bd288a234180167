// SPDX-License-Identifier: MIT
// Alt-R against the real sender: lrzsz's sx on a pty pair of its own, joined
// to the port's far end by a copying relay.  The received file must be the
// sent file padded with sx's fill bytes, and the port must come back with
// the settings it had before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/xmodem_receive.h"
#include "support/xmodem_relay.h"
#include "support/xmodem_sx.h"

using namespace vtest;

namespace {

struct SxCase {
  const char* name;
  std::size_t size;
  const char* portSpec;
  std::vector<std::uint64_t> invertToPort;  // offsets of the sender's stream to damage
  Ms timeout;
};

void PrintTo(const SxCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<SxCase>& info) { return info.param.name; }

class XModemFromSx : public testing::TestWithParam<SxCase> {};

TEST_P(XModemFromSx, DeliversThePaddedFileAndRestoresThePort) {
  const SxCase& c = GetParam();
  vtest::FarEnd line;
  vtest::Session s;
  ASSERT_TRUE(vtest::StartTerminal(s, line, {c.portSpec}));
  const termios portBefore = line.Line();

  const std::string data = vtest::RandomBytes(c.size, static_cast<unsigned>(c.size) + 7);
  const std::string source = s.Path("source.bin");
  vtest::WriteFile(source, data);

  SxSender sx;
  ASSERT_TRUE(StartSx(source, &sx));
  Relay relay;
  RelayFaults damage;
  damage.invertAt = c.invertToPort;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), damage, RelayFaults{}));

  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  const bool done = s.Expect(xmodem::SuccessLine("got.bin"), c.timeout);
  const std::string shown = s.Output();
  // The EOT's ACK went out before the success line but may still be in the
  // relay: sx has to end before the relay stops.
  const std::optional<int> sxCode = FinishSx(&sx, vtest::kLongWait);
  StopRelay(&relay);
  CloseSx(&sx);
  ASSERT_TRUE(done);
  EXPECT_EQ(sxCode, std::optional<int>(0)) << "sx did not report success";
  EXPECT_EQ(shown.find("XModem receive failed"), std::string::npos);
  EXPECT_NE(shown.find(vtest::AsRawMessage("\r\nReceived EOT\r\n")), std::string::npos);

  const std::string got = vtest::ReadFile(s.Path("got.bin"));
  ASSERT_TRUE(vtest::FileExists(s.Path("got.bin")));
  EXPECT_EQ(got.size(), xmodem::PaddedWithSub(data).size());
  EXPECT_TRUE(got == xmodem::PaddedWithSub(data)) << "the received file differs from the sent one";
  if (!c.invertToPort.empty()) {
    // Each damaged block was refused and sent again.
    EXPECT_EQ(relay.countsAToB.corrupted.load(), c.invertToPort.size());
    EXPECT_NE(shown.find("\rChecksum error: received "), std::string::npos);
    EXPECT_NE(shown.find("\rPacket Error: bytes 131, packet "), std::string::npos);
  }

  const termios portAfter = line.Line();
  const bool twoStopBits = std::string(c.portSpec).ends_with(",2");
  EXPECT_EQ((portBefore.c_cflag & CSTOPB) != 0, twoStopBits);
  EXPECT_EQ((portAfter.c_cflag & CSTOPB) != 0, twoStopBits);
  EXPECT_TRUE(vtest::SameTermios(portBefore, portAfter)) << vtest::TermiosDifference(portBefore, portAfter);
  EXPECT_TRUE(xmodem::TerminalShowsLine(&s, line, "after the transfer"));
}

// Offsets into the sender's stream: every frame is 132 bytes and a refused
// frame is sent again whole, so 132 * k + r always lands on byte r of some
// frame: 0 SOH, 1 the block number, 2 the complement, 3..130 the data, 131
// the checksum.
const std::vector<std::uint64_t> kDamage = {
    132 * 2 + 60,    // data: checksum error
    132 * 5 + 1,     // block number: complement no longer matches
    132 * 9 + 2,     // complement
    132 * 12 + 131,  // checksum byte
    132 * 13 + 100,  // data of the very next frame: two bad frames in a row
};

INSTANTIATE_TEST_SUITE_P(Sizes, XModemFromSx,
                         testing::Values(SxCase{"Empty", 0, "COM1:9600,N,8,1", {}, vtest::kLongWait},
                                         SxCase{"OneBlock", 100, "COM1:9600,N,8,1", {}, vtest::kLongWait},
                                         SxCase{"ExactBlock", 128, "COM1:9600,N,8,1", {}, vtest::kLongWait},
                                         // 300 blocks: the block number wraps from 255 to 0.
                                         SxCase{"BlockNumberWraps", 128 * 299 + 17, "COM1:9600,N,8,1", {}, Ms(120000)},
                                         SxCase{"TwoMebibytes", 2 << 20, "COM1:19200,N,8,1", {}, Ms(600000)},
                                         // The transfer switches to 8N1 and back to two stop bits.
                                         SxCase{"TwoStopBits", 1000, "COM1:9600,N,8,2", {}, vtest::kLongWait},
                                         SxCase{"DamagedBlocksSentAgain", 128 * 30, "COM1:9600,N,8,1", kDamage,
                                                Ms(120000)}),
                         CaseName);

// Standard output a pipe that is never read (`veltrax ... | a-reader-that-
// hangs`): the progress lines fill it long before the end, yet the receive
// goes on to the end, the file is whole, and Alt-X still ends the program.
TEST(XModemFromSxStdoutStalled, ReceiveAndAltXGoOn) {
  vtest::FarEnd line;
  vtest::Session s;
  s.Start({"COM1:19200,N,8,1"}, {line.EnvFor("COM1")}, vtest::Streams::ConsoleStdoutStalled);
  ASSERT_TRUE(s.WaitRawMode());
  const std::string data = vtest::RandomBytes(64 * 1024 + 3, 11);  // 513 progress lines: some 12 KB
  const std::string source = s.Path("source.bin");
  vtest::WriteFile(source, data);

  SxSender sx;
  ASSERT_TRUE(StartSx(source, &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), RelayFaults{}, RelayFaults{}));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  const std::optional<int> sxCode = FinishSx(&sx, Ms(120000));
  StopRelay(&relay);
  CloseSx(&sx);
  EXPECT_EQ(sxCode, std::optional<int>(0)) << "sx did not get through";
  const std::string padded = xmodem::PaddedWithSub(data);
  for (int i = 0; i < 100 && vtest::ReadFile(s.Path("got.bin")).size() < padded.size(); ++i) {
    std::this_thread::sleep_for(Ms(50));
  }
  EXPECT_TRUE(vtest::ReadFile(s.Path("got.bin")) == padded) << "the received file differs from the sent one";
  ASSERT_TRUE(vtest::ExitAndCheck(s));
}

// The final ACK leaves in the transfer's format: the program changes the
// port back only once it has seen the ACK out of the port's output queue.
// Watched on the program's own calls (strace): after the last ACK is
// written, the first settings change on the port comes after a look at the
// queue that found it empty.  On a UART a restore that overtook the ACK
// would send it in the restored format (7O1 turns it into 86h), and the
// sender would take the file as not acknowledged.  The port here runs with
// two stop bits, which the transfer's 8N1 replaces and its end puts back.
TEST(XModemFromSxWatched, TheLastAckLeavesBeforeTheFormatIsRestored) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  vtest::FarEnd line;
  vtest::Session s;
  const std::string calls = s.Path("calls.txt");
  s.RunUnder({kStrace, "-f", "-qq", "-e", "trace=write,ioctl", "-o", calls});
  ASSERT_TRUE(vtest::StartTerminal(s, line, {"COM1:9600,N,8,2"}));
  const termios portBefore = line.Line();
  const std::string source = s.Path("source.bin");
  vtest::WriteFile(source, vtest::RandomBytes(1000, 5));

  SxSender sx;
  ASSERT_TRUE(StartSx(source, &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), RelayFaults{}, RelayFaults{}));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  const bool done = s.Expect(xmodem::SuccessLine("got.bin"), vtest::kLongWait);
  const std::optional<int> sxCode = FinishSx(&sx, vtest::kLongWait);
  StopRelay(&relay);
  CloseSx(&sx);
  ASSERT_TRUE(done);
  EXPECT_EQ(sxCode, std::optional<int>(0)) << "sx did not take the file as received";
  EXPECT_TRUE(vtest::SameTermios(portBefore, line.Line())) << vtest::TermiosDifference(portBefore, line.Line());
  ASSERT_TRUE(vtest::ExitAndCheck(s));  // strace has written every call once the program has ended

  // Lines "PID  write(FD, "\6", 1) = 1", "PID  ioctl(FD, TIOCOUTQ, [0]) = 0",
  // "PID  ioctl(FD, TCSETS, {...}) = 0".
  std::vector<std::string> lines;
  std::istringstream in(vtest::ReadFile(calls));
  std::size_t lastAck = 0;
  std::string port;
  for (std::string l; std::getline(in, l);) {
    const std::size_t call = l.find(" write(");
    const std::size_t ack = l.find(", \"\\6\", 1)");
    const std::size_t result = ack == std::string::npos ? ack : l.find_first_not_of(' ', ack + 10);
    if (call != std::string::npos && ack != std::string::npos && ack > call + 7 && result != std::string::npos &&
        l.compare(result, 3, "= 1") == 0) {
      lastAck = lines.size();
      port = l.substr(call + 7, ack - (call + 7));
    }
    lines.push_back(l);
  }
  ASSERT_FALSE(port.empty()) << "no ACK written in the calls seen";
  const std::string on = "ioctl(" + port + ", ";
  std::string lastQueueLook;  // empty: none seen
  bool restored = false;
  for (std::size_t i = lastAck + 1; i < lines.size() && !restored; ++i) {
    if (lines[i].find(on) == std::string::npos) continue;
    if (lines[i].find("TIOCOUTQ") != std::string::npos) lastQueueLook = lines[i];
    restored = lines[i].find("TCSETS") != std::string::npos;  // strace may name it "... or TCSETS"
  }
  std::string after;
  for (std::size_t i = lastAck; i < lines.size() && i < lastAck + 12; ++i) after += lines[i] + "\n";
  ASSERT_TRUE(restored) << "no settings change on the port after the last ACK:\n" << after;
  ASSERT_FALSE(lastQueueLook.empty()) << "the port's settings changed without a look at its output queue";
  EXPECT_NE(lastQueueLook.find("[0]"), std::string::npos) << "changed while bytes were queued:\n" << after;
}

}  // namespace
