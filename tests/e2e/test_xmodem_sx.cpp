// Alt-R against the real sender: lrzsz's sx on a pty pair of its own, joined
// to the port's far end by a copying relay.  The received file must be the
// sent file padded with sx's fill bytes, and the port must come back with
// the settings it had before.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
