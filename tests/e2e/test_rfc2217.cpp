// SPDX-License-Identifier: MIT
// The port on a serial device server over telnet and RFC 2217
// (VELTRAX_COM1=rfc2217://HOST:PORT), against servers no one here wrote:
// python3-serial's PortManager over a fake UART that records every setting
// it is asked for, and Debian's ser2net serving the far end of a
// pseudo-terminal pair.  The port specification, DTR/RTS and XModem's
// switch to 8N1 and back reach the server; every byte value passes both
// ways; a server that goes away is a lost port, and its return the port's
// return with the settings sent again, and an upload across it goes on to
// the end of the file.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/network_servers.h"
#include "support/xmodem_receive.h"
#include "support/xmodem_relay.h"
#include "support/xmodem_sx.h"

using namespace vtest;

namespace {

constexpr Ms kBulkWait{180000};

// The lines of the fake UART's log from `from` on, as one string.
std::string LogFrom(const std::string& path, std::size_t from) {
  const std::string log = ReadFile(path);
  return from < log.size() ? log.substr(from) : std::string();
}

// Waits until the log holds text after `from`.
bool LogShows(const std::string& path, std::size_t from, const std::string& text, Ms timeout = kLongWait) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (LogFrom(path, from).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the server's log has no \"" << text << "\": " << LogFrom(path, from);
  return false;
}

// An XModem receive from sx at the far end into name; true when the file
// came whole.
void ReceiveFromSx(Session& s, FarEnd& line, const std::string& name, std::size_t size, unsigned seed) {
  const std::string data = RandomBytesWithEveryValue(size, seed);
  WriteFile(s.Path("source.bin"), data);
  SxSender sx;
  ASSERT_TRUE(StartSx(s.Path("source.bin"), &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), RelayFaults{}, RelayFaults{}));
  ASSERT_TRUE(xmodem::StartReceive(&s, name));
  const bool received = s.Expect(xmodem::SuccessLine(name), kBulkWait);
  const std::optional<int> sxCode = FinishSx(&sx, kLongWait);
  StopRelay(&relay);
  CloseSx(&sx);
  ASSERT_TRUE(received);
  EXPECT_EQ(sxCode, std::optional<int>(0)) << "sx did not report success";
  EXPECT_TRUE(ReadFile(s.Path(name)) == xmodem::PaddedWithSub(data)) << "the received file differs";
}

// Every byte value from the board to the screen (and the capture file),
// and from a binary upload to the board.  Returns the burst.
std::string EveryByteBothWays(Session& s, FarEnd& line, unsigned seed) {
  const std::string burst = RandomBytesWithEveryValue(64 << 10, seed);
  std::thread sender([&] { EXPECT_TRUE(WriteAll(line.master(), burst, kBulkWait)); });
  EXPECT_TRUE(s.ExpectExactly(burst, kBulkWait));
  sender.join();
  // The upload goes at the line's rate (2400 bit/s here): a few KiB, which
  // still hold every byte value.
  const std::string file = RandomBytesWithEveryValue(4 << 10, seed + 1);
  WriteFile(s.Path("upload.bin"), file);
  s.Send("\033f");
  EXPECT_TRUE(s.Expect("Enter file name: "));
  s.Send("upload.bin\r");
  std::string uploaded;
  EXPECT_TRUE(ReadExactly(line.master(), file.size(), kBulkWait, &uploaded)) << uploaded.size() << " bytes came";
  EXPECT_TRUE(uploaded == file) << "the bytes at the board differ from the file";
  return burst;
}

TEST(Rfc2217, PortManagerGetsTheSpecificationDtrRtsAndXModemsFormatAndItsRestore) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  if (access(kSxPath, X_OK) != 0) GTEST_SKIP() << "sx is not installed (apt-get install lrzsz)";
  FarEnd line;
  Session s;
  const std::string log = s.Path("uart.log");
  int port = 0;
  ServerProcess server;
  ASSERT_TRUE(StartFakeUartServer(s.dir(), line.device(), log, &port, &server));

  s.Start({"COM1:2400,E,7,1", "capture.bin"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady());
  for (const char* asked : {"baudrate 2400", "bytesize 7", "parity E", "stopbits 1", "dtr True", "rts True"}) {
    EXPECT_TRUE(LogShows(log, 0, asked));
  }

  s.Send("ls\r");
  std::string typed;
  EXPECT_TRUE(ReadExactly(line.master(), 3, kLongWait, &typed));
  EXPECT_EQ(Escaped(typed), "ls\\r");
  const std::string burst = EveryByteBothWays(s, line, 21);

  // The transfer runs the line at 8N1 and gives 7E1 back.
  const std::size_t before = ReadFile(log).size();
  ReceiveFromSx(s, line, "got.bin", 16 << 10, 22);
  // The format goes back after the closing line, once the ACKs written
  // have had their time on the line.
  EXPECT_TRUE(LogShows(log, before, "parity E"));
  const std::string during = LogFrom(log, before);
  const std::size_t eight = during.find("bytesize 8");
  const std::size_t seven = during.find("bytesize 7", eight == std::string::npos ? 0 : eight);
  EXPECT_NE(eight, std::string::npos) << during;
  EXPECT_NE(during.find("parity N"), std::string::npos) << during;
  EXPECT_NE(seven, std::string::npos) << "7 data bits were not given back: " << during;
  EXPECT_NE(during.find("parity E", eight == std::string::npos ? 0 : eight), std::string::npos) << during;
  // The ACK of the end of the file goes out at 8N1: it is the last data
  // before 7E1 is given back, and nothing follows that.
  if (seven != std::string::npos) {
    const std::string upTo = during.substr(0, seven);
    const std::size_t lastData = upTo.rfind("data ");
    ASSERT_NE(lastData, std::string::npos) << during;
    const std::string line = upTo.substr(lastData, upTo.find('\n', lastData) - lastData);
    EXPECT_TRUE(line.ends_with(" 06")) << "the last data at 8N1 is \"" << line << "\": " << during;
    EXPECT_EQ(during.find("data ", seven), std::string::npos) << "data went out after 7E1: " << during;
  }
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_TRUE(ReadFile(s.Path("capture.bin")).starts_with(burst)) << "the capture file does not begin with the burst";
}

// Every parity letter of the port settings reaches the device as asked,
// mark and space too (a pseudo-terminal takes no parity at all, so only a
// server's UART shows them here).  N comes last, so that it is a change.
TEST(Rfc2217, EveryParityLetterReachesTheServerAsAsked) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  FarEnd line;
  TempDir dir;
  const std::string log = dir.Path("uart.log");
  int port = 0;
  ServerProcess server;
  ASSERT_TRUE(StartFakeUartServer(dir.path(), line.device(), log, &port, &server));
  for (char letter : {'E', 'O', 'M', 'S', 'N'}) {
    SCOPED_TRACE(letter);
    const std::size_t before = ReadFile(log).size();
    Session s;
    s.Start({std::string("COM1:9600,") + letter + ",7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
    ASSERT_TRUE(s.ExpectTerminalReady());
    ASSERT_TRUE(LogShows(log, before, "parity "));
    const std::string given = LogFrom(log, before);
    const std::size_t last = given.rfind("parity ");
    ASSERT_NE(last, std::string::npos) << given;
    EXPECT_EQ(given.substr(last, given.find('\n', last) - last), std::string("parity ") + letter) << given;
    ASSERT_TRUE(ExitAndCheck(s));
  }
}

// XModem's last ACK has its time on the server's line before the format is
// given back: on a UART the restore would otherwise catch the ACK still in
// its shift register and send it in the restored format.  Watched on what
// the program puts on the wire and when (strace's clock): after the write
// of the last ACK, the next COM port command (IAC SB 44, the restore)
// goes out no sooner than one character's time at 1200 bit/s 8N1 later,
// however fast the blocks came.
// A loaded machine only widens the gap.
TEST(Rfc2217, XModemsLastAckHasItsLineTimeBeforeTheFormatIsGivenBack) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  if (access(kSxPath, X_OK) != 0) GTEST_SKIP() << "sx is not installed (apt-get install lrzsz)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess server;
  ASSERT_TRUE(StartFakeUartServer(s.dir(), line.device(), s.Path("uart.log"), &port, &server));
  const std::string calls = s.Path("calls.txt");
  s.RunUnder({kStrace, "-f", "-qq", "-ttt", "-e", "trace=sendto", "-o", calls});
  s.Start({"COM1:1200,E,7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady());
  // Sixty blocks: long enough for the blocks to come faster than the set
  // rate (a pseudo-terminal behind the server), which the writer may follow
  // but the drain must not.
  ReceiveFromSx(s, line, "got.bin", 8000, 31);
  ASSERT_TRUE(ExitAndCheck(s));  // strace has written every call once the program has ended

  // Lines "PID SECONDS.MICROS sendto(FD, "\6", 1, ...) = 1" and the
  // commands "... sendto(FD, "\377\372,\2\7\377\360", ...)".
  const std::string kAck = ", \"\\6\", 1,";
  const std::string kCommand = ", \"\\377\\372,";
  std::istringstream in(ReadFile(calls));
  double lastAck = -1, restore = -1;
  std::string after;
  for (std::string l; std::getline(in, l);) {
    const std::size_t call = l.find(" sendto(");
    if (call == std::string::npos || call < 2) continue;
    const double at = std::strtod(l.c_str() + l.rfind(' ', call - 1) + 1, nullptr);
    const std::size_t bytes = l.find(", \"", call);
    if (bytes == std::string::npos) continue;
    if (l.compare(bytes, kAck.size(), kAck) == 0 && l.find(") = 1") != std::string::npos) {
      lastAck = at;
      restore = -1;
      after.clear();
    } else if (lastAck >= 0 && restore < 0 && l.compare(bytes, kCommand.size(), kCommand) == 0) {
      restore = at;
    }
    if (lastAck >= 0 && after.size() < 2000) after += l + "\n";
  }
  ASSERT_GE(lastAck, 0) << "no ACK written in the calls seen";
  ASSERT_GE(restore, 0) << "no COM port command after the last ACK:\n" << after;
  // 10 bits at 1200 bit/s: 8.3 ms.
  EXPECT_GE(restore - lastAck, 0.008) << "the format went back while the ACK was on the line:\n" << after;
}

// The far end of the line reading at about 400 KB/s, as a board behind a
// fast UART would, counting what came.
struct PacedReader {
  int fd;
  std::size_t chunk;  // read at most this much each tick
  int tickMs;
  std::atomic<std::size_t> got{0};
  std::atomic<bool> sawEsc{false};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit PacedReader(int master, std::size_t chunkBytes = 4096, int tick = 10)
      : fd(master), chunk(chunkBytes), tickMs(tick), thread([this] { Run(); }) {}
  ~PacedReader() {
    stop = true;
    thread.join();
  }
  void Run() {
    char buf[4096];
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) continue;
      const ssize_t n = read(fd, buf, std::min(chunk, sizeof buf));
      if (n <= 0) continue;
      if (std::string_view(buf, static_cast<std::size_t>(n)).find('\033') != std::string_view::npos) sawEsc = true;
      got += static_cast<std::size_t>(n);
    }
  }
  // Waits until nothing has come for a while; the count then.
  std::size_t Settled(int quietTicks = 30) {
    const auto until = std::chrono::steady_clock::now() + kBulkWait;
    std::size_t last = got;
    int quiet = 0;
    while (quiet < quietTicks && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = got;
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }
  // Waits until at least bytes have come (false after kBulkWait): the
  // upload is under way.
  bool Arrived(std::size_t bytes) {
    const auto until = std::chrono::steady_clock::now() + kBulkWait;
    while (got < bytes && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got >= bytes;
  }
};

// Esc during an upload to a line behind ser2net read at 2400 bit/s: the
// port's queue and the server's transmit buffer are dropped (PURGE-DATA),
// so after the abort message no more reaches the line than the block in
// flight and what the pseudo-terminal itself holds.
TEST(Rfc2217, EscDuringAnUploadToASlowLineLeavesLittleToArriveAfterTheAbort) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(s.dir(), line.device(), &port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  s.Start({"COM1:2400,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady()) << ReadFile(s.Path("ser2net.log"));
  WriteFile(s.Path("big.bin"), std::string(1 << 20, 'u'));
  PacedReader reader(line.master(), 24, 100);  // 240 bytes a second: 2400 bit/s
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("big.bin\r");
  ASSERT_TRUE(reader.Arrived(720)) << "the upload never began";  // some 3 s of the line: the queues are full
  s.Send("\033");
  ASSERT_TRUE(s.Expect("upload aborted", Ms(15000)));
  const std::size_t atAbort = reader.got;
  const std::size_t settled = reader.Settled(60);
  // The pseudo-terminal's line discipline holds up to 4 KiB out of reach
  // of any purge; a block in flight adds at most one more.
  EXPECT_LE(settled - atAbort, std::size_t{4096 + 2048}) << settled - atAbort << " bytes came after the abort";
  EXPECT_FALSE(reader.sawEsc) << "the Esc went to the line";
  ASSERT_TRUE(ExitAndCheck(s));
}

// An upload to a line behind ser2net goes at the line's pace: Esc once it is
// under way stops it with most of the file unsent (and the Esc is no key),
// and across a server restart it goes on, losing no more than the server
// and the port held when the connection went.
TEST(Rfc2217, UploadGoesAtTheLinesPaceStopsAtEscAndGoesOnAcrossAServerRestart) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(s.dir(), line.device(), &port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  // The upload goes at the line's rate: the file is some 40 s of it.
  s.Start({"COM1:19200,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady()) << ReadFile(s.Path("ser2net.log"));
  constexpr std::size_t kFileSize = 80000;
  constexpr std::size_t kUnderWay = 2 << 10;  // what shows the upload going: a second of the line
  WriteFile(s.Path("big.bin"), std::string(kFileSize, 'u'));
  {
    PacedReader reader(line.master());
    s.Send("\033f");
    ASSERT_TRUE(s.Expect("Enter file name: "));
    s.Send("big.bin\r");
    ASSERT_TRUE(reader.Arrived(kUnderWay)) << "the upload never began";
    s.Send("\033");
    EXPECT_TRUE(s.Expect("upload aborted", Ms(15000)));
    const std::size_t arrived = reader.Settled();
    EXPECT_LT(arrived, kFileSize / 2) << "the upload was not stopped by Esc";
    EXPECT_FALSE(reader.sawEsc) << "the Esc went to the line";
  }
  const std::size_t shown = s.Output().size();
  PacedReader reader(line.master());
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("big.bin\r");
  ASSERT_TRUE(reader.Arrived(kUnderWay)) << "the upload never began";
  ser2net.Stop();
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(StartSer2netRfc2217(s.dir(), line.device(), port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  EXPECT_TRUE(s.Expect("port is back", kBulkWait));
  const std::size_t arrived = reader.Settled();
  EXPECT_LE(arrived, kFileSize);
  EXPECT_GE(arrived + (16 << 10), kFileSize) << "only " << arrived << " bytes of the file arrived";
  EXPECT_EQ(s.Output().find("Upload stopped", shown), std::string::npos) << Escaped(s.Output().substr(shown));
  ASSERT_TRUE(ExitAndCheck(s));
}

TEST(Rfc2217, Ser2netCarriesEveryByteAndXModemAndComesBackWithTheSettingsAfterARestart) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  if (access(kSxPath, X_OK) != 0) GTEST_SKIP() << "sx is not installed (apt-get install lrzsz)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(s.dir(), line.device(), &port, &ser2net)) << ReadFile(s.Path("ser2net.log"));

  // A pseudo-terminal keeps a bit rate (not parity or 7 data bits): the rate
  // the device holds shows what ser2net was asked.
  s.Start({"COM1:2400,N,8,1", "capture.bin"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady()) << ReadFile(s.Path("ser2net.log"));
  EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(line.Line())), B2400);

  s.Send("ls\r");
  std::string typed;
  EXPECT_TRUE(ReadExactly(line.master(), 3, kLongWait, &typed));
  EXPECT_EQ(Escaped(typed), "ls\\r");
  const std::string burst = EveryByteBothWays(s, line, 31);
  ReceiveFromSx(s, line, "got.bin", 32 << 10, 32);

  // ser2net stopped: the port is lost.  Meanwhile the device is put back to
  // 9600, as a fresh server start would find it; started again, ser2net is
  // the port's return with 2400 sent again.
  ser2net.Stop();
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  termios t = line.Line();
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &t), 0);
  ASSERT_TRUE(StartSer2netRfc2217(s.dir(), line.device(), port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  EXPECT_TRUE(s.Expect("port is back", kBulkWait));
  EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(line.Line())), B2400);
  s.Send("ok");
  std::string after;
  EXPECT_TRUE(ReadExactly(line.master(), 2, kLongWait, &after));
  EXPECT_EQ(after, "ok");
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_TRUE(ReadFile(s.Path("capture.bin")).starts_with(burst)) << "the capture file does not begin with the burst";
}

TEST(Rfc2217, XModemAcrossAServerRestartGetsItsFormatOnTheNewConnectionAndTheTerminalsBack) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed";
  if (access(kSxPath, X_OK) != 0) GTEST_SKIP() << "sx is not installed (apt-get install lrzsz)";
  FarEnd line;
  Session s;
  const std::string log = s.Path("uart.log");
  int port = 0;
  ServerProcess server;
  ASSERT_TRUE(StartFakeUartServer(s.dir(), line.device(), log, &port, &server));
  s.Start({"COM1:2400,E,7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady());

  const std::string data = RandomBytesWithEveryValue(4 << 20, 41);
  WriteFile(s.Path("source.bin"), data);
  SxSender sx;
  ASSERT_TRUE(StartSx(s.Path("source.bin"), &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), RelayFaults{}, RelayFaults{}));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  EXPECT_TRUE(s.Expect("Bytes received: 1", kBulkWait));
  // The server goes away mid-transfer and comes back on the same port.
  server.Stop();
  const std::size_t before = ReadFile(log).size();
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  ASSERT_TRUE(StartFakeUartServer(s.dir(), line.device(), log, &port, &server));
  ASSERT_TRUE(s.Expect("port is back", kBulkWait)) << ReadFile(log);
  // The new connection is given the transfer's 8N1 before any byte flows.
  const std::string given = LogFrom(log, before);
  EXPECT_NE(given.find("bytesize 8"), std::string::npos) << given;
  EXPECT_NE(given.find("parity N"), std::string::npos) << given;
  const std::size_t returned = ReadFile(log).size();
  // The transfer either completes or ends with its failure message; then
  // the terminal's own format is put back.
  const auto until = std::chrono::steady_clock::now() + kBulkWait;
  std::string outcome;
  while (outcome.empty() && std::chrono::steady_clock::now() < until) {
    const std::string shown = s.Output();
    if (shown.find("got.bin received successfully.") != std::string::npos) outcome = "success";
    if (shown.find("Error: timed out or too many errors") != std::string::npos) outcome = "failure";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)FinishSx(&sx, kLongWait);
  StopRelay(&relay);
  CloseSx(&sx);
  ASSERT_FALSE(outcome.empty()) << "the transfer neither completed nor failed";
  if (outcome == "success") {
    EXPECT_TRUE(ReadFile(s.Path("got.bin")) == xmodem::PaddedWithSub(data)) << "the file differs";
  }
  EXPECT_TRUE(LogShows(log, returned, "bytesize 7"));
  EXPECT_TRUE(LogShows(log, returned, "parity E"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A binary upload across a restart of the server: as across an unplugged
// adapter, it waits while the port is away and goes on once it is back.
// What was in flight when the connection broke (in the buffers of the
// socket, the server and the relay) is lost with it; every other byte
// reaches the board in order: a beginning of the file, then the rest of it
// to its end, nothing twice.
TEST(Rfc2217, UploadAcrossAServerRestartGoesOnToTheEndOfTheFile) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(s.dir(), line.device(), &port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  s.Start({"COM1:19200,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(port)});
  ASSERT_TRUE(s.ExpectTerminalReady()) << ReadFile(s.Path("ser2net.log"));

  // The upload goes at the line's rate: half a minute of it.
  const std::string file = RandomBytesWithEveryValue(64 << 10, 51);
  WriteFile(s.Path("upload.bin"), file);
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("upload.bin\r");
  std::string got;
  ASSERT_TRUE(ReadExactly(line.master(), 16 << 10, kBulkWait, &got));

  ser2net.Stop();
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  got += ReadFor(line.master(), Ms(200));  // what ser2net wrote before it ended
  const std::size_t beforeDrop = got.size();
  ASSERT_TRUE(StartSer2netRfc2217(s.dir(), line.device(), port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  EXPECT_TRUE(s.Expect("port is back", kBulkWait));
  const std::string tail = file.substr(file.size() - 4096);
  const auto until = std::chrono::steady_clock::now() + kBulkWait;
  while (!got.ends_with(tail) && got.size() < file.size() && std::chrono::steady_clock::now() < until) {
    got += ReadFor(line.master(), Ms(100));
  }
  EXPECT_EQ(s.Output().find("Upload stopped"), std::string::npos) << "the upload gave up";

  std::size_t prefix = 0;
  while (prefix < got.size() && prefix < file.size() && got[prefix] == file[prefix]) ++prefix;
  EXPECT_GE(prefix, beforeDrop) << "what came before the drop is not the file's beginning";
  const std::size_t rest = got.size() - prefix;
  EXPECT_GT(got.size(), beforeDrop) << "nothing came after the return";
  EXPECT_TRUE(got.ends_with(tail)) << "the upload did not reach the end of the file";
  EXPECT_LE(got.size(), file.size()) << "bytes came twice";
  EXPECT_TRUE(got.size() <= file.size() && got.substr(prefix) == file.substr(file.size() - rest))
      << "after the return, not the file's rest in order: " << got.size() << " of " << file.size()
      << " bytes came, the first " << prefix << " in order";
  // The terminal is the user's again once the upload is through.
  s.Send("k");
  std::string typed;
  EXPECT_TRUE(ReadExactly(line.master(), 1, kLongWait, &typed));
  EXPECT_EQ(typed, "k");
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
