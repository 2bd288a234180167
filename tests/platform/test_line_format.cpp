// SPDX-License-Identifier: MIT
// The pure mappings of the serial driver's packets to termios
// (line_format.h): every line format there and back, and how long a
// character takes on the line.
#include <gtest/gtest.h>
#include <termios.h>

#include <utility>

#include "platform/serial_driver/line_format.h"

namespace {

// The pure mapping, for every format a device might take.
TEST(LineFormat, EveryFormatMapsToTermiosAndBack) {
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  struct Parity {
    BYTE code;
    tcflag_t bits;
  };
  const Parity parities[] = {
      {0, 0}, {1, PARENB | PARODD}, {2, PARENB}, {3, PARENB | CMSPAR | PARODD}, {4, PARENB | CMSPAR}};
  const std::pair<BYTE, tcflag_t> stops[] = {{0, 0}, {2, CSTOPB}};
  for (BYTE data = 5; data <= 8; ++data) {
    for (const Parity& p : parities) {
      for (const auto& [stop, stopBits] : stops) {
        const LineCharacteristics f{data, p.code, stop};
        const auto cflag = platform::LineFormatToCflag(f);
        ASSERT_TRUE(cflag.has_value()) << int(data) << "/" << int(p.code) << "/" << int(stop);
        EXPECT_EQ(*cflag, sizes[data - 5] | p.bits | stopBits) << int(data) << "/" << int(p.code) << "/" << int(stop);
        EXPECT_EQ(*cflag & ~platform::kLineCflagMask, 0u);
        // Other bits in c_cflag do not disturb the way back.
        EXPECT_EQ(platform::LineFormatFromCflag(*cflag | CREAD | CLOCAL | CRTSCTS | HUPCL | B9600), f);
      }
    }
  }
  const LineCharacteristics refused[] = {{4, 0, 0},    {9, 0, 0}, {0, 0, 0}, {8, 5, 0},
                                         {8, 0xFF, 0}, {8, 0, 1}, {8, 0, 3}, {5, 0, 1}};
  for (const LineCharacteristics& f : refused) {
    EXPECT_FALSE(platform::LineFormatToCflag(f).has_value())
        << int(f.bDataBits) << "/" << int(f.bParity) << "/" << int(f.bStopBits);
  }
}

// How long a character takes on the line: what a write allows for the bytes
// still queued in a device before its time-out counts (64 bytes, a USB
// transfer block, take over 2 s at 300 bit/s).
TEST(LineFormat, CharacterTimeOnTheLine) {
  struct Case {
    speed_t speed;
    tcflag_t format;
    unsigned bits, us;
  };
  const Case cases[] = {
      {B300, CS8, 10, 33334},           // 8N1
      {B300, CS8 | CSTOPB, 11, 36667},  // 8N2
      {B1200, CS7 | PARENB, 10, 8334},  // 7E1
      {B9600, CS8 | PARENB | PARODD | CSTOPB, 12, 1250},
      {B57600, CS5, 7, 122},
      {B115200, CS8, 10, 0},  // not one of the driver's rates: no allowance
  };
  for (const Case& c : cases) {
    termios t{};
    ASSERT_EQ(cfsetospeed(&t, c.speed), 0);
    t.c_cflag |= c.format;
    EXPECT_EQ(platform::CharacterBits(t.c_cflag), c.bits) << std::oct << c.format;
    EXPECT_EQ(platform::CharacterTimeUs(t), c.us) << std::oct << c.format;
  }
}

}  // namespace
