// SPDX-License-Identifier: MIT
// The termios requests the driver builds from its packets, checked on their
// own: each sets exactly the bits it is about, leaves every other setting
// as it was, and is recognised as in force once applied (which is what
// lets a request that changes nothing skip the device).
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>

#include "platform/serial_driver/termios_request.h"

using namespace platform;

namespace {

// A cooked terminal's settings with every flow and format bit set that the
// requests below turn off.
termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | ISTRIP;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL | CREAD;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  t.c_cc[VSTART] = 0x01;
  t.c_cc[VSTOP] = 0x02;
  t.c_cc[VINTR] = 0x03;
  (void)cfsetispeed(&t, B1200);
  (void)cfsetospeed(&t, B1200);
  return t;
}

// The flag bits each request may change; everything else must survive.
struct Touched {
  tcflag_t iflag, oflag, cflag, lflag;
};

TEST(TermiosRequest, EachRequestSetsItsOwnBitsAndNothingElse) {
  const struct {
    const char* label;
    TermiosRequest request;
    Touched touched;
    speed_t speed;  // expected after; B0: unchanged
    tcflag_t cflagWanted;
    tcflag_t iflagWanted;
  } cases[] = {
      // Linux keeps the output speed in c_cflag's CBAUD bits.
      {"bit rate 19200", BitRateRequest(B19200), {0, 0, CBAUD, 0}, B19200, B19200, 0},
      {"8N1", LineFormatRequest(CS8), {0, 0, CSIZE | PARENB | PARODD | CMSPAR | CSTOPB, 0}, B0, CS8, 0},
      {"7 mark 2",
       LineFormatRequest(CS7 | PARENB | CMSPAR | PARODD | CSTOPB),
       {0, 0, CSIZE | PARENB | PARODD | CMSPAR | CSTOPB, 0},
       B0,
       CS7 | PARENB | CMSPAR | PARODD | CSTOPB,
       0},
      {"no flow control",
       FlowControlRequest({false, false, false}, 0x11, 0x13),
       {IXON | IXOFF | IXANY, 0, CRTSCTS, 0},
       B0,
       0,
       0},
      {"XON/XOFF out only",
       FlowControlRequest({false, true, false}, 0x11, 0x13),
       {IXON | IXOFF | IXANY, 0, CRTSCTS, 0},
       B0,
       0,
       IXON},
      {"hardware and XON/XOFF in",
       FlowControlRequest({true, false, true}, 0x11, 0x13),
       {IXON | IXOFF | IXANY, 0, CRTSCTS, 0},
       B0,
       CRTSCTS,
       IXOFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const termios before = Cooked();
    EXPECT_FALSE(TermiosRequestHonoured(before, c.request)) << "the starting settings already hold it";
    const termios after = ApplyTermiosRequest(before, c.request);
    EXPECT_TRUE(TermiosRequestHonoured(after, c.request));
    EXPECT_EQ(after.c_iflag & ~c.touched.iflag, before.c_iflag & ~c.touched.iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag & ~c.touched.cflag, before.c_cflag & ~c.touched.cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag & c.touched.cflag, c.cflagWanted);
    EXPECT_EQ(after.c_iflag & c.touched.iflag, c.iflagWanted);
    const speed_t speed = c.speed == B0 ? cfgetospeed(&before) : c.speed;
    EXPECT_EQ(cfgetospeed(&after), speed);
    EXPECT_EQ(cfgetispeed(&after), speed);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
    // Applying it again changes nothing: the request is in force.
    const termios again = ApplyTermiosRequest(after, c.request);
    EXPECT_EQ(std::memcmp(&again, &after, sizeof again), 0);
  }
}

TEST(TermiosRequest, RawModeFromCookedSettings) {
  const termios raw = ApplyTermiosRequest(Cooked(), RawModeRequest(0x11, 0x13));
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | IXOFF | IXANY | BRKINT | ISTRIP), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CREAD | CLOCAL));
  constexpr tcflag_t kFormat = CSIZE | PARENB | PARODD | CSTOPB | HUPCL;
  EXPECT_EQ(raw.c_cflag & kFormat, Cooked().c_cflag & kFormat) << "the line format is not the raw mode's business";
  EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B1200));
  EXPECT_EQ(raw.c_cc[VMIN], 0);
  EXPECT_EQ(raw.c_cc[VTIME], kRawReadBoundDs);
  EXPECT_GT(raw.c_cc[VTIME], 0) << "VMIN 0 with VTIME 0 reads 0 from an empty device, the sign of a hang-up";
  EXPECT_EQ(raw.c_cc[VSTART], 0x11);
  EXPECT_EQ(raw.c_cc[VSTOP], 0x13);
}

// What a reopen puts on a fresh device, part by part, gives back every
// setting in force that the parts are about.
TEST(TermiosRequest, SettingsInForceRebuiltPartByPart) {
  termios inForce = ApplyTermiosRequest(Cooked(), RawModeRequest(0x11, 0x13));
  inForce = ApplyTermiosRequest(inForce, BitRateRequest(B2400));
  inForce = ApplyTermiosRequest(inForce, LineFormatRequest(CS8 | CSTOPB));
  inForce = ApplyTermiosRequest(inForce, FlowControlRequest({true, true, false}, 0x21, 0x22));

  termios fresh{};  // a device as it comes: nothing set
  (void)cfsetispeed(&fresh, B9600);
  (void)cfsetospeed(&fresh, B9600);
  fresh = ApplyTermiosRequest(fresh, RawModeRequest(inForce.c_cc[VSTART], inForce.c_cc[VSTOP]));
  for (const TermiosRequest& part : {BitRateOf(inForce), LineFormatOf(inForce), FlowControlOf(inForce)}) {
    fresh = ApplyTermiosRequest(fresh, part);
  }
  EXPECT_EQ(cfgetospeed(&fresh), static_cast<speed_t>(B2400));
  EXPECT_EQ(fresh.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8 | CSTOPB | CRTSCTS));
  EXPECT_EQ(fresh.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON));
  EXPECT_EQ(fresh.c_cc[VSTART], 0x21);
  EXPECT_EQ(fresh.c_cc[VSTOP], 0x22);
}

}  // namespace
