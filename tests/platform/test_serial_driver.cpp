// SPDX-License-Identifier: MIT
// The serial driver's open and its device-control requests on a real
// pseudo-terminal: exclusive and raw open, bit rate, line format, modem
// control, device control block, line and status queries.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "support/descriptors.h"
#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/port_requests.h"
#include "support/port_test.h"

using namespace vtest;

namespace {

bool DeviceExclusive(int slave) {
  int excl = -1;
  EXPECT_EQ(ioctl(slave, TIOCGEXCL, &excl), 0);
  return excl != 0;
}

// The answer of a line query, over bytes that show what it did not write.
LineQuery QueryLine(HFILE port) {
  LineQuery answer{{0xEE, 0xEE, 0xEE}, 0xEE};
  EXPECT_EQ(DosDevIOCtl(&answer, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, port), 0);
  return answer;
}

class SerialDriver : public PortTest {};

TEST(SerialOpen, ExclusiveAgainstThisAndOtherProcessesUntilClosed) {
  FarEnd line(LineStart::Cooked);
  HFILE port = 0;
  ASSERT_EQ(OpenPort(line.device(), &port), 0);
  EXPECT_GE(port, 3);
  // A pseudo-terminal is held by the flock alone: its exclusive flag would
  // outlive a holder killed with SIGKILL (the master keeps the pair).
  EXPECT_FALSE(DeviceExclusive(line.slave()));

  const int before = OpenDescriptorCount();
  HFILE second = 0;
  EXPECT_NE(OpenPort(line.device(), &second), 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(OpenDescriptorCount(), before);

  // We run the test as whoever we are; as root TIOCEXCL lets an open through,
  // and the flock is what keeps the second instance out.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HFILE h = 0;
    _exit(OpenPort(line.device(), &h) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "another process opened the port";

  // The refused opens changed nothing of the line.
  const termios held = line.Line();
  EXPECT_EQ(held.c_lflag & ICANON, 0u);

  ASSERT_EQ(DosClose(port), 0);
  EXPECT_FALSE(DeviceExclusive(line.slave()));
  ASSERT_EQ(OpenPort(line.device(), &port), 0) << "the device must open again once closed";
  EXPECT_EQ(DosClose(port), 0);
}

TEST(SerialOpen, MissingDeviceFails) {
  HFILE port = 0;
  EXPECT_NE(OpenPort("/dev/pts/no-such-device", &port), 0);
  EXPECT_EQ(port, 0);
}

// Raw mode comes from the device's own settings: what it does not concern
// (here the speed) stays as the device had it.
TEST(SerialOpen, RawModeKeepsTheDevicesOtherSettings) {
  FarEnd line(LineStart::Cooked);
  termios t = line.Line();
  ASSERT_EQ(cfsetospeed(&t, B2400), 0);
  ASSERT_EQ(cfsetispeed(&t, B2400), 0);
  t.c_cflag |= CSTOPB | CRTSCTS;
  ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &t), 0);
  HFILE port = 0;
  ASSERT_EQ(OpenPort(line.device(), &port), 0);
  const termios raw = line.Line();
  EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B2400));
  EXPECT_NE(raw.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(raw.c_cflag & CRTSCTS, 0u) << "the default control block has no hardware flow control";
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(DosClose(port), 0);
}

// Every byte value crosses the line unchanged both ways, and nothing is
// echoed: no translation, no signals, no flow-control characters eaten.
TEST_F(SerialDriver, EveryByteValuePassesUnchangedBothWays) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 300, kNormal)), 0);
  ASSERT_TRUE(vtest::WriteAll(line.master(), all));
  std::string in(256, '\0');
  USHORT n = 0;
  ASSERT_EQ(DosRead(port, in.data(), 256, &n), 0);
  EXPECT_EQ(n, 256);
  EXPECT_EQ(vtest::Escaped(in), vtest::Escaped(all));

  ASSERT_EQ(DosWrite(port, all.data(), 256, &n), 0);
  EXPECT_EQ(n, 256);
  std::string out;
  EXPECT_TRUE(vtest::ReadExactly(line.master(), 256, vtest::kLongWait, &out));
  EXPECT_EQ(vtest::Escaped(out), vtest::Escaped(all));
  EXPECT_EQ(vtest::ReadFor(line.master(), vtest::Ms(200)), "") << "echo or translation on the line";
}

TEST_F(SerialDriver, BitRates) {
  struct Case {
    USHORT rate;
    speed_t speed;
  };
  const Case rates[] = {{300, B300},     {1200, B1200}, {2400, B2400},   {4800, B4800},  {9600, B9600},
                        {19200, B19200}, {110, B110},   {38400, B38400}, {57600, B57600}};
  for (const Case& c : rates) {
    EXPECT_EQ(SetRate(port, c.rate), 0) << c.rate;
    const termios t = line.Line();
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.rate;
  }
  ASSERT_EQ(SetRate(port, 19200), 0);
  for (USHORT bad : {0, 1, 12345, 65535}) {
    EXPECT_NE(SetRate(port, bad), 0) << bad;
    const termios t = line.Line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200)) << "speed changed by refused " << bad;
  }
  EXPECT_NE(DosDevIOCtl(nullptr, nullptr, ASYNC_SETBAUDRATE, IOCTL_ASYNC, port), 0);
}

// A pseudo-terminal keeps stop bits but forces 8 data bits and no parity:
// 8N1 and 8N2 are taken, 7E1 is refused with the earlier settings kept.
TEST_F(SerialDriver, LineCharacteristicsAsTheDeviceTakesThem) {
  ASSERT_EQ(SetRate(port, 4800), 0);
  ASSERT_EQ(SetLine(port, 8, 0, 2), 0);
  EXPECT_NE(line.Line().c_cflag & CSTOPB, 0u);
  LineQuery q = QueryLine(port);
  EXPECT_EQ(q.line, (LineCharacteristics{8, PARITY_NONE, STOP_BITS_TWO}));
  EXPECT_EQ(q.bBreak, 0);

  const termios before = line.Line();
  EXPECT_NE(SetLine(port, 7, 2, 0), 0);  // 7E1
  const termios after = line.Line();
  EXPECT_EQ(after.c_cflag, before.c_cflag) << "a refused format must leave the old one in force";
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  q = QueryLine(port);
  EXPECT_EQ(q.line.bStopBits, STOP_BITS_TWO);

  EXPECT_NE(SetLine(port, 8, 0, 1), 0);  // one and a half stop bits
  EXPECT_NE(SetLine(port, 9, 0, 0), 0);
  EXPECT_NE(SetLine(port, 8, 5, 0), 0);
  EXPECT_EQ(line.Line().c_cflag, before.c_cflag);

  ASSERT_EQ(SetLine(port, 8, 0, 0), 0);
  EXPECT_EQ(line.Line().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(QueryLine(port).line.bStopBits, STOP_BITS_ONE);
}

TEST_F(SerialDriver, ModemControlOnALineWithoutModemLines) {
  struct Case {
    BYTE on, off;
    bool ok;
  };
  const Case cases[] = {
      {0x03, 0xFF, true},   // raise DTR and RTS
      {0x00, 0xFC, true},   // drop both
      {0x01, 0xFD, true},   // raise DTR, drop RTS
      {0x04, 0xFF, false},  // no such signal
      {0x01, 0xFE, false},  // raise and drop DTR at once
  };
  for (const Case& c : cases) {
    ModemControl masks{c.on, c.off};
    USHORT error = 0xBEEF;
    EXPECT_EQ(DosDevIOCtl(&error, &masks, ASYNC_SETMODEMCTRL, IOCTL_ASYNC, port) == 0, c.ok)
        << std::hex << int(c.on) << "/" << int(c.off);
    if (c.ok) {
      EXPECT_EQ(error, 0);
    }
  }
}

TEST_F(SerialDriver, ControlBlockIsReturnedAsSetAndSwitchesFlowControl) {
  Block got{};
  ASSERT_EQ(DosDevIOCtl(&got, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  const Block defaults{100, 100, 0x01, 0x40, DCB_READ_MODE_WAIT_FOR_SOMETHING, 0x00, 0x00, 0x11, 0x13};
  EXPECT_EQ(got, defaults);

  // Hardware handshaking (CTS output) and XON/XOFF both ways, own XON/XOFF
  // characters, and bytes the driver only keeps.
  Block flow = ControlBlock(250, 1000, kNormal, 0x09, 0x43);
  flow.bErrorReplacementChar = 0x3F;
  flow.bBreakReplacementChar = 0x21;
  flow.bXONChar = 0x01;
  flow.bXOFFChar = 0x02;
  ASSERT_EQ(SetControlBlock(port, flow), 0);
  ASSERT_EQ(DosDevIOCtl(&got, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(got, flow);
  termios t = line.Line();
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 0x01);
  EXPECT_EQ(t.c_cc[VSTOP], 0x02);

  // A block that moves only the time-outs (as a transfer sends twice a
  // block) keeps the flow control on the device.
  Block timeoutsOnly = flow;
  timeoutsOnly.usWriteTimeout = 7;
  timeoutsOnly.usReadTimeout = 3;
  ASSERT_EQ(SetControlBlock(port, timeoutsOnly), 0);
  ASSERT_EQ(DosDevIOCtl(&got, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(got, timeoutsOnly);
  t = line.Line();
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 0x01);
  EXPECT_EQ(t.c_cc[VSTOP], 0x02);

  // The terminal's own block turns all of it off again.
  const Block terminal = ControlBlock(100, 100, kWaitForSomething);
  ASSERT_EQ(SetControlBlock(port, terminal), 0);
  t = line.Line();
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);

  // A block without a read mode is refused and changes nothing.
  EXPECT_NE(SetControlBlock(port, ControlBlock(5, 5, 0x00)), 0);
  ASSERT_EQ(DosDevIOCtl(&got, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(got, terminal);
}

TEST_F(SerialDriver, StatusAndRequestsTheDriverDoesNotKnow) {
  BYTE status = 0xFF;
  ASSERT_EQ(DosDevIOCtl(&status, nullptr, ASYNC_GETCOMMSTATUS, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(status, 0);
  USHORT rate = 9600;
  EXPECT_NE(DosDevIOCtl(nullptr, &rate, ASYNC_SETBAUDRATE, 2, port), 0);  // another category
  for (USHORT fn : {0x40, 0x43, 0x44, 0x45, 0x48, 0x61, 0x65, 0x72}) {
    BYTE buf[16] = {};
    EXPECT_NE(DosDevIOCtl(buf, buf, fn, IOCTL_ASYNC, port), 0) << std::hex << fn;
  }
  EXPECT_NE(DosDevIOCtl(nullptr, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, port), 0);
  EXPECT_NE(DosDevIOCtl(nullptr, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  EXPECT_NE(DosDevIOCtl(nullptr, nullptr, ASYNC_SETDCBINFO, IOCTL_ASYNC, port), 0);
}

}  // namespace
