// SPDX-License-Identifier: MIT
// A serial line reached over the network, as labs reach their boards
// through serial device servers: Debian's ser2net serves the line (the far
// end of a pseudo-terminal pair) as raw TCP on 127.0.0.1, socat turns the
// connection into a local pseudo-terminal, and VELTRAX_COM1 names that.
// Keys, a received burst, a binary upload and an XModem receive from the
// real sx all go through the whole chain, every byte arriving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/network_servers.h"
#include "support/xmodem_receive.h"
#include "support/xmodem_relay.h"
#include "support/xmodem_sx.h"

using namespace vtest;

namespace {

constexpr const char* kSocat = "/usr/bin/socat";

// Bulk transfers through two extra processes and a TCP connection.
constexpr Ms kBulkWait{180000};

// ser2net serving the line's device as raw TCP on 127.0.0.1:port, 9600
// 8N1 with modem lines ignored, with no delay on the socket (ser2net passes
// data on in 64-byte pieces; with Nagle's rule each XModem block would wait
// for the delayed acknowledgement of its first piece, some 40 ms a block), from a configuration file of its own (none
// of the machine's), in the foreground, without UUCP lock files.  Its
// messages go to ser2net.log in dir.
bool StartSer2net(const std::string& dir, const std::string& device, int port, ServerProcess* helper) {
  const std::string config = dir + "/ser2net.yaml";
  WriteFile(config,
            "%YAML 1.1\n"
            "---\n"
            "connection: &line\n"
            "  accepter: tcp(nodelay=true),127.0.0.1," +
                std::to_string(port) +
                "\n"
                "  enable: on\n"
                "  options:\n"
                "    kickolduser: true\n"
                "  connector: serialdev," +
                device + ",9600n81,local\n");
  const int log = open((dir + "/ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildLaunch launch;
  launch.argv = {kSer2netPath, "-n", "-u", "-c", config, "-P", dir + "/ser2net.pid"};
  launch.out = log;
  launch.err = log;
  helper->pid = SpawnChild(launch);
  if (log >= 0) close(log);  // the child has its own copy
  return helper->pid > 0;
}

// socat connecting to the port (trying again while ser2net is still
// starting, no delay on its socket either) and offering the connection as a raw pseudo-terminal at link.
// Returns once the connection is made and socat copies bytes; *messages is
// the read end of socat's standard error, which must stay open while socat
// runs.
bool StartSocat(const std::string& link, int port, ServerProcess* helper, int* messages) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  *messages = err[0];
  ChildLaunch launch;
  launch.argv = {kSocat, "-d", "-d", "PTY,link=" + link + ",raw,echo=0",
                 "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay,retry=200,interval=0.05"};
  launch.err = err[1];
  helper->pid = SpawnChild(launch);
  close(err[1]);  // the child has its own copy
  if (helper->pid <= 0) return false;
  std::string said;
  const bool running = ReadUntil(err[0], "starting data transfer loop", kLongWait, &said);
  if (!running) ADD_FAILURE() << "socat did not connect: " << said;
  return running;
}

TEST(NetworkPort, BurstUploadAndXModemThroughSer2netAndSocat) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  if (access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed (apt-get install socat)";
  if (access(kSxPath, X_OK) != 0) GTEST_SKIP() << "sx is not installed (apt-get install lrzsz)";

  FarEnd line;
  Session s;
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0) << "no free TCP port on the loopback";
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2net(s.dir(), line.device(), port, &ser2net));
  ServerProcess socat;
  int socatMessages = -1;
  const bool connected = StartSocat(s.Path("vcom1"), port, &socat, &socatMessages);
  if (!connected) ADD_FAILURE() << "ser2net said: " << ReadFile(s.Path("ser2net.log"));
  ASSERT_TRUE(connected);

  s.Start({"COM1:9600,N,8,1", "capture.bin"}, {"VELTRAX_COM1=" + s.Path("vcom1")});
  ASSERT_TRUE(s.ExpectTerminalReady());

  // Keys reach the board.
  s.Send("ls\r");
  std::string typed;
  EXPECT_TRUE(ReadExactly(line.master(), 3, kLongWait, &typed));
  EXPECT_EQ(Escaped(typed), "ls\\r");

  // A burst from the board, every byte value in it, on the screen and in
  // the capture file.
  const std::string burst = RandomBytesWithEveryValue(1 << 20, 11);
  std::thread sender([&] { EXPECT_TRUE(WriteAll(line.master(), burst, kBulkWait)); });
  EXPECT_TRUE(s.ExpectExactly(burst, kBulkWait));
  sender.join();

  // A binary upload to the board.
  const std::string file = RandomBytesWithEveryValue(256 << 10, 12);
  WriteFile(s.Path("upload.bin"), file);
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("upload.bin\r");
  std::string uploaded;
  EXPECT_TRUE(ReadExactly(line.master(), file.size(), kBulkWait, &uploaded))
      << "only " << uploaded.size() << " bytes came";
  EXPECT_EQ(uploaded.size(), file.size());
  EXPECT_TRUE(uploaded == file) << "the bytes at the board differ from the file";

  // An XModem receive from sx run at the board.
  const std::string data = RandomBytesWithEveryValue(64 << 10, 13);
  vtest::WriteFile(s.Path("source.bin"), data);
  SxSender sx;
  ASSERT_TRUE(StartSx(s.Path("source.bin"), &sx));
  Relay relay;
  ASSERT_TRUE(StartRelay(&relay, sx.master, line.master(), RelayFaults{}, RelayFaults{}));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  const bool received = s.Expect(xmodem::SuccessLine("got.bin"), kBulkWait);
  const std::optional<int> sxCode = FinishSx(&sx, kLongWait);
  StopRelay(&relay);
  CloseSx(&sx);
  ASSERT_TRUE(received);
  EXPECT_EQ(sxCode, std::optional<int>(0)) << "sx did not report success";
  const std::string got = ReadFile(s.Path("got.bin"));
  EXPECT_EQ(got.size(), xmodem::PaddedWithSub(data).size());
  EXPECT_TRUE(got == xmodem::PaddedWithSub(data)) << "the received file differs from the sent one";

  ASSERT_TRUE(ExitAndCheck(s));
  const std::string captured = ReadFile(s.Path("capture.bin"));
  EXPECT_TRUE(captured.starts_with(burst)) << "the capture file does not begin with the burst";
  if (socatMessages >= 0) close(socatMessages);
}

// A stream socket with no line behind it, of either kind: ser2net's raw
// mode on TCP (socket://) and a console served on a UNIX socket (unix:),
// as QEMU serves a guest's.  Every setting is taken (a 7E1 start is no
// error); keys, a burst and an upload go through exactly; the server gone
// is a lost port, which keys report with the lost port's status, and the
// server back is the port back.
TEST(NetworkPort, RawSocketKindsCarryEveryByteAndComeBackAfterTheServerRestarts) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  if (access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed (apt-get install socat)";
  struct Kind {
    const char* label;
    std::string (*start)(Session& s, FarEnd& line, int* port, ServerProcess* server);
  };
  const Kind kinds[] = {
      {"socket://", [](Session& s, FarEnd& line, int* port, ServerProcess* server) {
         if (*port == 0) *port = FreeLoopbackPort();
         if (!StartSer2netRaw(s.dir(), line.device(), *port, server)) return std::string();
         return "socket://127.0.0.1:" + std::to_string(*port);
       }},
      {"unix:", [](Session& s, FarEnd& line, int*, ServerProcess* server) {
         if (!StartUnixConsole(s.Path("console.sock"), line.device(), server)) return std::string();
         return "unix:" + s.Path("console.sock");
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    FarEnd line;
    Session s;
    int port = 0;
    ServerProcess server;
    const std::string url = kind.start(s, line, &port, &server);
    ASSERT_FALSE(url.empty()) << ReadFile(s.Path("ser2net.log"));
    s.Start({"COM1:2400,E,7,1", "capture.bin"}, {"VELTRAX_COM1=" + url});
    ASSERT_TRUE(s.ExpectTerminalReady());

    s.Send("ls\r");
    std::string typed;
    EXPECT_TRUE(ReadExactly(line.master(), 3, kLongWait, &typed));
    EXPECT_EQ(Escaped(typed), "ls\\r");
    const std::string burst = RandomBytesWithEveryValue(256 << 10, 41);
    std::thread sender([&] { EXPECT_TRUE(WriteAll(line.master(), burst, kBulkWait)); });
    EXPECT_TRUE(s.ExpectExactly(burst, kBulkWait));
    sender.join();
    const std::string file = RandomBytesWithEveryValue(128 << 10, 42);
    WriteFile(s.Path("upload.bin"), file);
    s.Send("\033f");
    ASSERT_TRUE(s.Expect("Enter file name: "));
    s.Send("upload.bin\r");
    std::string uploaded;
    EXPECT_TRUE(ReadExactly(line.master(), file.size(), kBulkWait, &uploaded)) << uploaded.size() << " bytes came";
    EXPECT_TRUE(uploaded == file) << "the bytes at the far end differ from the file";

    server.Stop();
    EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
    s.Send("k");
    EXPECT_TRUE(s.Expect("COM Driver reports error 2"));
    ASSERT_FALSE(kind.start(s, line, &port, &server).empty()) << ReadFile(s.Path("ser2net.log"));
    EXPECT_TRUE(s.Expect("port is back", kBulkWait));
    EXPECT_EQ(s.Output().find("refused"), std::string::npos) << "a raw socket refused a setting";
    s.Send("ok");
    std::string after;
    EXPECT_TRUE(ReadExactly(line.master(), 2, kLongWait, &after));
    EXPECT_EQ(after, "ok");
    EXPECT_TRUE(WriteAll(line.master(), "back"));
    EXPECT_TRUE(s.Expect("back"));
    ASSERT_TRUE(ExitAndCheck(s));
    EXPECT_TRUE(ReadFile(s.Path("capture.bin")).starts_with(burst)) << "the capture file does not begin with the burst";
  }
}

}  // namespace

namespace {

// A raw TCP server that takes every connection, reads a few bytes of it and
// closes it (what it has not read is dropped), again and again: a line that
// keeps none of an upload, however many connections take a few bytes.
struct DroppingServer {
  DroppingServer() {
    listener_ = ListenOnLoopback(&port_);
    if (listener_ < 0) ADD_FAILURE() << "no listening socket";
    thread_ = std::thread([this] { Run(); });
  }
  ~DroppingServer() {
    stop_ = true;
    thread_.join();
    close(listener_);  // the test's own socket
  }
  int port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // Waits for the first bytes (start-up sends none on a raw socket),
      // takes a few, then drops the connection with the rest unread.
      for (pollfd q{c, POLLIN, 0}; !stop_;) {
        if (poll(&q, 1, 50) != 1) continue;
        char few[8];
        (void)recv(c, few, sizeof few, 0);
        break;
      }
      close(c);  // the test's own socket
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An upload into a server that takes each connection, reads a few bytes and
// drops it: every reconnection takes a handful of bytes and loses the rest,
// which is a line that takes nothing, and the upload stops with its message
// after a minute, as on a line that stopped reading.
TEST(NetworkPort, UploadIntoAServerThatDropsEveryConnectionStopsAfterAMinute) {
  DroppingServer server;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=socket://127.0.0.1:" + std::to_string(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  WriteFile(s.Path("big.bin"), std::string(16 << 20, 'u'));
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("big.bin\r");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Expect("Upload stopped: the line has taken nothing for a minute", Ms(150000)));
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(tookMs, 50000) << "stopped before a minute had passed";
  EXPECT_GT(server.Connections(), 10) << "the server did not drop connection after connection";
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
