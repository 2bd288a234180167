// SPDX-License-Identifier: MIT
// The port on a device server (rfc2217://) as the driver's own requests
// see it, against python3-serial's PortManager over a fake UART whose data
// side is a pseudo-terminal the test plays: a settings change made while
// another thread reads the port has its answer taken by that reader, and
// the server's data around the answers reaches the reader whole and in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "support/byte_patterns.h"
#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/network_servers.h"
#include "support/port_requests.h"
#include "support/temp_dir.h"

using namespace vtest;

namespace {

constexpr std::chrono::seconds kBulk{120};

// The port on the fake UART's RFC 2217 server, whose line's far end is
// `line`; reads return what has come, writes and reads give up after a
// second.
void OpenOnFakeUart(FarEnd& line, TempDir& dir, ServerProcess* server, HFILE* port) {
  int tcpPort = 0;
  ASSERT_TRUE(StartFakeUartServer(dir.path(), line.device(), dir.Path("uart.log"), &tcpPort, server));
  ASSERT_EQ(OpenPort(LoopbackUrl(tcpPort), port), 0);
  ASSERT_EQ(SetControlBlock(*port, ControlBlock(100, 100, kWaitForSomething)), 0);
}

// Reads the port in reads of at most `piece` bytes until `want` bytes came,
// a read failed, or `limit` passed.
std::string ReadPort(HFILE port, std::size_t want, USHORT piece, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[512];
  piece = std::min<USHORT>(piece, sizeof buf);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    USHORT n = 0;
    if (DosRead(port, buf, piece, &n) != 0) break;
    got.append(buf, n);
  }
  return got;
}

// A settings change waits up to two seconds for its answer, and one whose
// answer the reader took without waking it would wait all of that; an
// answered one takes a moment.  The far end trickles its data meanwhile, so
// that the reader is mostly waiting on the port when a change is made.
TEST(Rfc2217Port, SettingsChangedWhileAnotherThreadReadsAreAnsweredAndTheDataComesWhole) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  FarEnd line;
  TempDir dir;
  ServerProcess server;
  HFILE port = 0;
  ASSERT_NO_FATAL_FAILURE(OpenOnFakeUart(line, dir, &server, &port));

  const std::string data = RandomBytesWithEveryValue(64 << 10, 17);
  std::string got;
  std::thread reader([&] { got = ReadPort(port, data.size(), 512, kBulk); });
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (std::size_t at = 0; at < data.size(); at += 256) {
      EXPECT_TRUE(WriteAll(line.master(), std::string_view(data).substr(at, 256), kBulk));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sent = true;
  });

  int changes = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (!sent || changes < 8) {
    const USHORT rate = changes % 2 == 0 ? 2400 : 19200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SetRate(port, rate), 0) << rate;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ++changes;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  sender.join();
  reader.join();
  EXPECT_LT(slowest, std::chrono::milliseconds(1900))
      << "a change waited out its answer's time-out (of " << changes << ")";
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the data around the answers came changed";
  EXPECT_EQ(DosClose(port), 0);
}

// What the server sent while nobody read the port (a transfer's end, the
// terminal held back behind its prompt) is read by the settings change
// that comes then; the reads after it, however small, get it whole and in
// order.
TEST(Rfc2217Port, DataThatCameDuringASettingsChangeIsReadWholeInSmallPieces) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  FarEnd line;
  TempDir dir;
  ServerProcess server;
  HFILE port = 0;
  ASSERT_NO_FATAL_FAILURE(OpenOnFakeUart(line, dir, &server, &port));

  const std::string data = RandomBytesWithEveryValue(8 << 10, 23);
  ASSERT_TRUE(WriteAll(line.master(), data, kBulk));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // on its way to the socket, unread
  EXPECT_EQ(SetRate(port, 2400), 0);
  EXPECT_EQ(SetRate(port, 19200), 0);
  const std::string got = ReadPort(port, data.size(), 100, std::chrono::seconds(30));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the data read during the change came changed";
  EXPECT_EQ(DosClose(port), 0);
}

}  // namespace
