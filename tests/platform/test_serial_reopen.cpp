// SPDX-License-Identifier: MIT
// The serial driver when its device goes away and comes back under the same
// path: the far end is a pseudo-terminal pair behind a symbolic link that the
// test closes and replaces (FarEnd).  Settings in force, and settings sent
// while the port was lost, are on the new device; reads and writes waiting
// meanwhile go on with it; the screen tells once that the port was lost and
// once that it is back, with what the new device refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/handles.h"
#include "platform/serial_driver/serial_port.h"
#include "support/clock.h"
#include "support/console_text.h"
#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/port_requests.h"
#include "support/temp_dir.h"

using namespace vtest;

namespace {

// The driver's notices go to the screen (standard output); a test that looks
// at them sends standard output to a file for its duration.
struct ScreenCapture {
  TempDir dir;
  std::string file = dir.Path("screen");
  int saved = -1;
  ScreenCapture() {
    std::fflush(stdout);
    saved = dup(1);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dup2(fd, 1), 1);
    close(fd);
  }
  ~ScreenCapture() { Stop(); }
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  void Stop() {
    if (saved < 0) return;
    std::fflush(stdout);
    EXPECT_EQ(dup2(saved, 1), 1);
    close(saved);
    saved = -1;
  }
  std::string Text() const { return ReadFile(file); }
};

// Reads until the port answers with bytes (it is back and the far end wrote
// them), for at most `limit`; every failed read must have waited out its
// time-out (none comes back at once).
std::string ReadOnceBack(HFILE port, long long readTimeoutMs, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  char buf[64];
  while (Clock::now() - start < limit) {
    USHORT n = 0;
    const auto t = Clock::now();
    const USHORT rc = DosRead(port, buf, sizeof buf, &n);
    if (rc == 0 && n > 0) return std::string(buf, n);
    if (rc != 0) {
      EXPECT_GE(MsSince(t), readTimeoutMs - 10) << "a failed read came back before its time-out";
    }
  }
  return "";
}

// The reopen clears the device error of the status: the sign, seen from
// here, that the driver has the new device.
bool WaitUntilBack(HFILE port) {
  const auto start = Clock::now();
  while (Clock::now() - start < kLongWait) {
    if ((PortStatus(port) & COM_STATUS_DEVICE_ERROR) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Everything in force before the loss, and what was set while the port was
// lost, is on the new device; the control block and the queries answer as
// set; data flows both ways again; the device is held exclusively again.
TEST(SerialReopen, TheSettingsInForceAreOnTheNewDevice) {
  FarEnd far(LineStart::Cooked);  // the new device starts cooked too
  ScreenCapture screen;
  HFILE port = 0;
  ASSERT_EQ(OpenPort(far.path(), &port), 0);
  ASSERT_EQ(SetRate(port, 2400), 0);
  ASSERT_EQ(SetLine(port, 8, 0, 2), 0);  // 8N2
  const Block xonOutput = ControlBlock(100, 30, kWaitForSomething, 0x01, 0x41);
  ASSERT_EQ(SetControlBlock(port, xonOutput), 0);

  far.CloseBothEnds();
  char buf[16];
  USHORT n = 99;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), ERROR_READ_FAULT);
  EXPECT_EQ(n, 0);
  EXPECT_NE(PortStatus(port) & COM_STATUS_DEVICE_ERROR, 0);

  // While lost: set requests are kept and succeed; queries tell what is kept.
  EXPECT_EQ(SetRate(port, 1200), 0);
  const Block normal = ControlBlock(100, 30, kNormal, 0x01, 0x41);
  EXPECT_EQ(SetControlBlock(port, normal), 0);
  Block got{};
  ASSERT_EQ(DosDevIOCtl(&got, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(got, normal);
  LineQuery answer{};
  ASSERT_EQ(DosDevIOCtl(&answer, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(answer.line, (LineCharacteristics{8, PARITY_NONE, STOP_BITS_TWO}));

  far.Reopen();
  ASSERT_TRUE(WaitUntilBack(port));
  ASSERT_TRUE(WriteAll(far.master(), "back"));
  EXPECT_EQ(ReadOnceBack(port, 300, kLongWait), "back");
  EXPECT_EQ(ReadFor(far.master(), Ms(100)), "") << "the new device echoes";

  const termios t = far.Line();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B1200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_iflag & IXON, 0u) << "the control block's XON/XOFF on output";
  EXPECT_EQ(t.c_iflag & (IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode on the new device";
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(PortStatus(port) & COM_STATUS_DEVICE_ERROR, 0);

  ASSERT_EQ(DosWrite(port, "ok\n", 3, &n), 0);
  EXPECT_EQ(n, 3);
  std::string out;
  EXPECT_TRUE(ReadExactly(far.master(), 3, kLongWait, &out));
  EXPECT_EQ(out, "ok\n") << "no translation on the way out";

  HFILE second = 0;
  EXPECT_NE(OpenPort(far.path(), &second), 0) << "the new device is held exclusively";
  EXPECT_EQ(DosClose(port), 0);

  screen.Stop();
  const std::string text = screen.Text();
  EXPECT_EQ(Count(text, "\r\nVeltrax: port lost; waiting for it to come back\r\n"), 1u) << Escaped(text);
  EXPECT_EQ(Count(text, "\r\nVeltrax: port is back\r\n"), 1u) << Escaped(text);
}

// A read and a write that wait while the port is lost go on with the new
// device as soon as it is there, within their time-outs.
TEST(SerialReopen, ReadsAndWritesWaitingMeanwhileGoOnWithTheNewDevice) {
  FarEnd far;
  HFILE port = 0;
  ASSERT_EQ(OpenPort(far.path(), &port), 0);
  ASSERT_EQ(SetControlBlock(port, ControlBlock(3000, 3000, kWaitForSomething)), 0);
  far.CloseBothEnds();

  USHORT readRc = 99;
  std::string readGot;
  long long readMs = 0;
  std::thread reader([&] {
    char buf[64];
    USHORT n = 0;
    const auto start = Clock::now();
    readRc = DosRead(port, buf, sizeof buf, &n);
    readMs = MsSince(start);
    readGot.assign(buf, n);
  });
  USHORT writeRc = 99;
  USHORT written = 0;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writeRc = DosWrite(port, "key", 3, &written);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  far.Reopen();
  ASSERT_TRUE(WriteAll(far.master(), "data"));
  std::string out;
  EXPECT_TRUE(ReadExactly(far.master(), 3, kLongWait, &out));
  reader.join();
  writer.join();
  EXPECT_EQ(out, "key");
  EXPECT_EQ(writeRc, 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(readRc, 0);
  EXPECT_FALSE(readGot.empty());
  EXPECT_EQ(std::string("data").substr(0, readGot.size()), readGot);
  EXPECT_LT(readMs, 30000) << "the read did not end within its time-out";
  EXPECT_EQ(DosClose(port), 0);
}

// A format sent while the port was lost that the new device cannot take
// (a pseudo-terminal keeps 8 data bits and no parity) is named in the
// notice; the queries then tell what the device holds.
TEST(SerialReopen, ASettingTheNewDeviceRefusesIsNamedInTheNotice) {
  FarEnd far;
  ScreenCapture screen;
  HFILE port = 0;
  ASSERT_EQ(OpenPort(far.path(), &port), 0);
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 20, kWaitForSomething)), 0);
  far.CloseBothEnds();
  char buf[8];
  USHORT n = 0;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), ERROR_READ_FAULT);
  EXPECT_EQ(SetLine(port, 7, 2, 0), 0) << "7E1 is kept while the port is lost";
  far.Reopen();
  ASSERT_TRUE(WriteAll(far.master(), "x"));
  EXPECT_EQ(ReadOnceBack(port, 200, kLongWait), "x");
  BYTE line[4] = {};
  ASSERT_EQ(DosDevIOCtl(line, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, port), 0);
  EXPECT_EQ(line[0], 8);
  EXPECT_EQ(line[1], 0);
  EXPECT_EQ(DosClose(port), 0);
  screen.Stop();
  const std::string text = screen.Text();
  EXPECT_EQ(Count(text, "\r\nVeltrax: port is back; it refused the line format\r\n"), 1u) << Escaped(text);
}

// A port that never comes back closes at once and cleanly, and can be
// opened again once the device is there.
TEST(SerialReopen, ALostPortClosesAtOnce) {
  FarEnd far;
  HFILE port = 0;
  ASSERT_EQ(OpenPort(far.path(), &port), 0);
  ASSERT_EQ(SetControlBlock(port, ControlBlock(10, 10, kWaitForSomething)), 0);
  far.CloseBothEnds();
  char buf[8];
  USHORT n = 0;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), ERROR_READ_FAULT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // reopen attempts happen
  const auto t = Clock::now();
  EXPECT_EQ(DosClose(port), 0);
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_NE(DosClose(port), 0);
  far.Reopen();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // no attempt takes it now
  ASSERT_EQ(OpenPort(far.path(), &port), 0) << "something of the closed port holds the device";
  EXPECT_EQ(DosClose(port), 0);
}

// Opens a port on device, behind link, as a real device (not a pseudo-
// terminal) is opened: let go as soon as it is lost.  The link is the
// test's own and can be made to point nowhere while the line is away, so
// that no other line can be found under it.  *fd is the port's descriptor.
void OpenAsRealDevice(const std::string& link, const std::string& device, HFILE* port, int* fd) {
  ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
  ASSERT_EQ(OpenPort(link, port), 0);
  const auto ref = platform::HandleLookup(*port);
  ASSERT_TRUE(ref.has_value());
  platform::PortAt(ref->slot).releaseWhenLost.store(true);
  *fd = ref->fd;
}

// A real device (not a pseudo-terminal) is let go as soon as it is lost, so
// that the kernel can give its name to the adapter plugged in again; the
// port's descriptor number stays valid meanwhile and then stands for the
// new device.  A pseudo-terminal is made to look like a real device here.
TEST(SerialReopen, ARealDeviceIsLetGoWhileLost) {
  TempDir dir;
  const std::string link = dir.Path("port");
  auto old = std::make_unique<FarEnd>(LineStart::Cooked);
  HFILE port = 0;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(OpenAsRealDevice(link, old->device(), &port, &fd));
  ASSERT_EQ(SetControlBlock(port, ControlBlock(20, 20, kWaitForSomething)), 0);
  const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);

  ASSERT_EQ(unlink(link.c_str()), 0);
  old.reset();  // both ends of the old pair closed by the test
  char buf[16];
  USHORT n = 0;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), ERROR_READ_FAULT);
  char target[256] = {};
  ASSERT_GT(readlink(fdLink.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), std::string::npos)
      << "the lost device is still held: " << target;
  EXPECT_EQ(DosWrite(port, "x", 1, &n), ERROR_WRITE_FAULT);
  EXPECT_EQ(n, 0);

  FarEnd fresh(LineStart::Cooked);
  ASSERT_EQ(symlink(fresh.device().c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitUntilBack(port));
  std::memset(target, 0, sizeof target);
  ASSERT_GT(readlink(fdLink.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), fresh.device());
  ASSERT_TRUE(WriteAll(fresh.master(), "in"));
  EXPECT_EQ(ReadOnceBack(port, 200, kLongWait), "in");
  ASSERT_EQ(DosWrite(port, "out", 3, &n), 0);
  std::string out;
  EXPECT_TRUE(ReadExactly(fresh.master(), 3, kLongWait, &out));
  EXPECT_EQ(out, "out");
  EXPECT_EQ(DosClose(port), 0);
}

// The descriptors of this process that lead to path (shown as "PATH
// (deleted)" once the device node is gone).
int DescriptorsOf(const std::string& path) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;
    if (t == path || t == path + " (deleted)") ++count;
  }
  return count;
}

// A thread that has read the port and is now away from it (the receive
// loop while a transfer holds the screen) keeps nothing of a real device
// that is lost meanwhile: the kernel can free it.  When the line is back,
// that thread reads the new device.
TEST(SerialReopen, AReaderAwayFromThePortHoldsNothingOfALostDevice) {
  TempDir dir;
  const std::string link = dir.Path("port");
  auto old = std::make_unique<FarEnd>(LineStart::Cooked);
  const std::string oldDevice = old->device();
  HFILE port = 0;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(OpenAsRealDevice(link, oldDevice, &port, &fd));
  ASSERT_EQ(SetControlBlock(port, ControlBlock(20, 50, kWaitForSomething)), 0);

  std::atomic<int> step{0};
  std::string readBack;
  std::thread reader([&] {
    char buf[16];
    USHORT n = 0;
    EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), 0);  // a quiet read
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // away from the port
    readBack = ReadOnceBack(port, 200, kLongWait);
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  ASSERT_EQ(unlink(link.c_str()), 0);
  old.reset();  // both ends of the old pair closed by the test
  USHORT n = 0;
  EXPECT_EQ(DosWrite(port, "x", 1, &n), ERROR_WRITE_FAULT);
  EXPECT_EQ(DescriptorsOf(oldDevice), 0) << "the lost device is still held";

  FarEnd fresh(LineStart::Cooked);
  ASSERT_EQ(symlink(fresh.device().c_str(), link.c_str()), 0);
  EXPECT_TRUE(WaitUntilBack(port));
  ASSERT_TRUE(WriteAll(fresh.master(), "in"));
  step = 2;
  reader.join();
  EXPECT_EQ(readBack, "in");
  EXPECT_EQ(DosClose(port), 0);
}

}  // namespace
