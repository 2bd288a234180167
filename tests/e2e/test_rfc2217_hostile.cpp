// SPDX-License-Identifier: MIT
// Device servers that are broken or hostile, played by a scripted server on
// the loopback (the error cases no real server produces on demand): one
// that never answers, one that will not do the COM port option, one that
// answers with other values, one that is not there or hangs up at once,
// and one that sends garbage, option storms, huge subnegotiations and
// commands cut at a read's end around its data; one that reports line
// errors and then goes away.  Each start-up failure is
// the driver's refusal with the port setup's own message, in bounded time;
// the noisy server's data arrives exactly, and it receives no data byte the
// user did not type.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define VELTRAX_PLATFORM_INTERNAL
#include "platform/serial_driver/telnet_protocol.h"
#undef VELTRAX_PLATFORM_INTERNAL
#include "support/harness.h"
#include "support/network_servers.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

enum class Manner {
  Silent,        // reads everything, says nothing
  NoComPort,     // refuses the COM port option
  OtherValues,   // answers every setting with another value
  HangsUp,       // closes each connection at once
  Noisy,         // answers as asked, amid garbage and storms
  StopsReading,  // answers as asked, until told to read no more
  LinesOff,      // answers DTR-ON with DTR-OFF and RTS-ON with RTS-OFF, the rest as asked
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The scripted server: one client at a time on 127.0.0.1:port().
struct ScriptedServer {
  explicit ScriptedServer(Manner manner) : manner_(manner) {
    // The connections' receive buffer is small: a server that stops reading holds little.
    listener_ = ListenOnLoopback(&port_, 4096);
    if (listener_ < 0) ADD_FAILURE() << "no listening socket";
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listener_);  // the test's own socket: nothing to do on failure
  }
  int port() const { return port_; }
  // The data bytes the client sent (commands taken out), so far.
  std::string Data() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  // How many refusals of option 99 the client sent.
  int Refusals() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }
  // From now on nothing the client sends is read.
  void StopReading() { stopReading_ = true; }
  void ResumeReading() { stopReading_ = false; }
  // Closes the connection now served and every later one at once.
  void HangUp() { hangUp_ = true; }
  // Closes the connection now served, then for ms says nothing on the
  // connections it takes (reads them, greets and answers nothing), as a
  // server still starting; then serves as before.
  void RestartSlowly(int ms) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.clear();
      silentUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    dropNow_ = true;
  }
  // From now on every connection it takes gets nothing from it for ms (it
  // reads and drops what comes), as a server slow to start each session.
  void SilentOnEveryConnection(int ms) { silentEachMs_ = ms; }
  // The COM port commands received and answered since RestartSlowly, as
  // "code:value".
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  // How many connections it has taken.
  int Connections() const { return connections_; }
  // Sends bytes to the client now connected (waits for one).
  void SendToClient(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ += bytes;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;

      if (manner_ != Manner::HangsUp && !hangUp_) Serve(c);
      close(c);  // the test's own socket
    }
  }
  void Greet(int c) {
    std::string hello;
    if (manner_ == Manner::NoComPort) hello = Bytes({255, 254, 44, 255, 251, 0, 255, 253, 0});
    if (manner_ == Manner::OtherValues || manner_ == Manner::StopsReading || manner_ == Manner::LinesOff) {
      hello = Bytes({255, 253, 44, 255, 251, 0, 255, 253, 0});
    }
    if (manner_ == Manner::Noisy) {
      // Garbage commands, an option storm, a huge subnegotiation of an
      // unknown option, then the options wanted, with a command cut in two.
      hello = Bytes({255, 241, 255, 249, 255, 240});
      for (int i = 0; i < 5000; ++i) hello += Bytes({255, 251, 99});
      hello += Bytes({255, 250, 99});
      hello += std::string(300000, 'G');
      hello += Bytes({255, 240, 255, 253, 44, 255, 251, 0, 255, 253, 0, 255});
    }
    (void)send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    if (manner_ == Manner::Noisy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)send(c, "\xf1", 1, MSG_NOSIGNAL);  // the rest of the cut command: IAC NOP
    }
  }
  bool Silent(std::chrono::steady_clock::time_point accepted) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    return now < silentUntil_ || now < accepted + std::chrono::milliseconds(silentEachMs_.load());
  }
  // Answers a COM port command as the manner says (mu_ held).
  void Answer(int c, const platform::TelnetEvent& e) {
    if (e.option != platform::kOptionComPort || e.length < 1 || e.data[0] >= 100) return;
    if (manner_ == Manner::Silent || manner_ == Manner::NoComPort) return;
    std::uint32_t asked = 0;
    for (std::size_t i = 1; i < e.length; ++i) asked = asked << 8 | e.data[i];
    commands_.push_back(std::to_string(e.data[0]) + ":" + std::to_string(asked));
    std::string reply = Bytes({255, 250, 44, e.data[0] + 100});
    for (std::size_t i = 1; i < e.length; ++i) {
      BYTE v = e.data[i];
      if (manner_ == Manner::OtherValues && i == e.length - 1) v = static_cast<BYTE>(v + 1);
      if (manner_ == Manner::LinesOff && e.data[0] == 5 && (v == 8 || v == 11)) v = static_cast<BYTE>(v + 1);
      reply.push_back(static_cast<char>(v));
      if (v == 255) reply.push_back(static_cast<char>(v));
    }
    reply += Bytes({255, 240});
    (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  void Serve(int c) {
    // A server still starting reads what comes and says nothing.
    BYTE in[4096], out[4096];
    const auto accepted = std::chrono::steady_clock::now();
    while (!stop_ && Silent(accepted)) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) == 1 && recv(c, in, sizeof in, 0) <= 0) return;
    }
    Greet(c);
    platform::TelnetParser parser;
    while (!stop_ && !hangUp_) {
      if (dropNow_.exchange(false)) return;
      std::string pending;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pending.swap(pending_);
      }
      if (!pending.empty()) (void)send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (stopReading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = recv(c, in, sizeof in, 0);
      if (got <= 0) return;
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(got)) {
        std::size_t len = 0;
        platform::TelnetEvent e;
        at += platform::TelnetParse(parser, in + at, static_cast<std::size_t>(got) - at, true, out, &len, &e);
        std::lock_guard<std::mutex> lock(mu_);
        data_.append(reinterpret_cast<const char*>(out), len);
        if (e.kind == platform::TelnetEventKind::Dont && e.option == 99) ++refusals_;
        if (e.kind == platform::TelnetEventKind::Subnegotiation) Answer(c, e);
      }
    }
  }

  Manner manner_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> hangUp_{false};
  std::atomic<bool> dropNow_{false};
  std::atomic<int> silentEachMs_{0};
  std::atomic<int> connections_{0};
  std::chrono::steady_clock::time_point silentUntil_{};
  std::vector<std::string> commands_;
  std::thread thread_;
  std::mutex mu_;
  std::string data_;
  std::string pending_;
  int refusals_ = 0;
};

TEST(Rfc2217Hostile, ServersThatCannotTakeSettingsFailTheStartUpInBoundedTime) {
  const struct {
    const char* label;
    Manner manner;
    const char* message;
  } cases[] = {
      {"never answers", Manner::Silent, "Bitrate error"},
      {"will not do the COM port option", Manner::NoComPort, "Bitrate error"},
      {"answers another value", Manner::OtherValues, "Bitrate error"},
      {"hangs up at once", Manner::HangsUp, "Error opening port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(c.manner);
    Session s;
    s.Start({"COM1:2400,E,7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())}, Streams::Pipes);
    EXPECT_TRUE(s.ExpectErr(c.message));
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_EQ(server.Data(), "") << "data went to the server";
  }
  // Nobody listening at all, on IPv4 or IPv6; a name that is not well formed.
  for (const std::string& url :
       {LoopbackUrl(FreeLoopbackPort()), "rfc2217://[::1]:" + std::to_string(FreeLoopbackPort()),
        std::string("rfc2217://127.0.0.1")}) {
    SCOPED_TRACE(url);
    Session s;
    s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + url}, Streams::Pipes);
    EXPECT_TRUE(s.ExpectErr("Error opening port"));
    EXPECT_EQ(s.WaitExit(), 1);
  }
}

TEST(Rfc2217Hostile, NoisyServerDataArrivesExactlyAndGetsOnlyWhatIsTyped) {
  ScriptedServer server(Manner::Noisy);
  Session s;
  // By host name: localhost may give ::1 first, where nothing listens, and
  // then 127.0.0.1.
  s.Start({"COM1:2400,E,7,1"}, {"VELTRAX_COM1=rfc2217://localhost:" + std::to_string(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  // Data with a doubled IAC, a command cut at the end of one send, a
  // subnegotiation between data bytes, an unknown notification.
  server.SendToClient(Bytes({'h', 'i', 255, 255, '!', 255}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.SendToClient(Bytes({241, '[', 255, 250, 44, 107, 0x30, 255, 240, ']', 255, 250, 44, 120, 1, 2, 255, 240}));
  EXPECT_TRUE(s.ExpectExactly(Bytes({'h', 'i', 255, '!', '[', ']'})));
  s.Send("abc");
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (server.Data().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.Data(), "abc");
  EXPECT_LE(server.Refusals(), 1) << "the option storm was answered with a storm";
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(server.Data(), "abc");
}

// A server that offers an option once the session runs waits for the
// answer; the user types nothing meanwhile, so the answer goes at once and
// not with the next key.
TEST(Rfc2217Hostile, AnOptionOfferedLaterIsAnsweredWithNoKeyTyped) {
  ScriptedServer server(Manner::StopsReading);  // answers as asked, reads until told otherwise
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  server.SendToClient(Bytes({255, 251, 99, 'o', 'k'}));  // WILL 99, then data
  EXPECT_TRUE(s.Expect("ok"));
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (server.Refusals() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.Refusals(), 1) << "the offer was not answered before a key was typed";
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace

namespace {

// A server that stops reading is a line whose far end stopped reading: an
// upload goes no further and Esc ends it within a few seconds, dropping
// what the port still held; Alt-X then asks its question at once.  A bit
// rate at which the upload fills every buffer on the way within the
// seconds waited, and a server with a small receive buffer.
TEST(Rfc2217Hostile, ServerThatStopsReadingStallsTheUploadUntilEscAndNothingElse) {
  ScriptedServer server(Manner::StopsReading);
  Session s;
  s.Start({"COM1:19200,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  server.StopReading();
  // More than the socket buffers on both sides hold.
  WriteFile(s.Path("big.bin"), std::string(64 << 20, 'u'));
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("big.bin\r");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  s.Send("\033");  // Esc ends the upload
  EXPECT_TRUE(s.Expect("upload aborted", Ms(15000)));
  s.Send("\033x");
  EXPECT_TRUE(s.Expect("Exit to DOS? ", Ms(15000)));
  s.Send("n\r");
  // The server reads again (within the half minute after which unsent
  // data ends a connection): the session goes on, both ways.
  server.ResumeReading();
  server.SendToClient("still here");
  EXPECT_TRUE(s.Expect("still here"));
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace

namespace {

// The server's line-state notices reach the driver's status: a framing
// error it reported shows in the error the terminal prints for a key it
// cannot send once the server has gone; a notice with no error does not.
TEST(Rfc2217Hostile, LineErrorsTheServerReportsShowInTheDriversStatus) {
  const struct {
    const char* label;
    int lineState;
    const char* report;
  } cases[] = {
      {"framing error", 0x08 | 0x01, "COM Driver reports error 6"},
      {"no error", 0x40 | 0x20 | 0x01, "COM Driver reports error 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(Manner::StopsReading);
    Session s;
    s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
    ASSERT_TRUE(s.ExpectTerminalReady());
    // The notice, then a byte behind it: once the byte is on the screen the
    // notice has been taken.
    server.SendToClient(Bytes({255, 250, 44, 106, c.lineState, 255, 240, 'z'}));
    ASSERT_TRUE(s.Expect("z"));
    server.HangUp();
    ASSERT_TRUE(s.Expect("port lost; waiting for it to come back"));
    s.Send("k");
    EXPECT_TRUE(s.Expect(c.report));
    ASSERT_TRUE(ExitAndCheck(s));
  }
}

}  // namespace

namespace {

// A framing error the server reported, then keys the line does not take
// (the server asked for a pause in data and the connection's buffers are
// full): the one report for them shows the line error (bit 2) beside the
// write time-out (bit 0), since nothing asked for the status before; the
// report for the next keys it does not take shows the time-out alone.
TEST(Rfc2217Hostile, LineErrorBeforeKeysTheLineDoesNotTakeShowsInTheirReport) {
  ScriptedServer server(Manner::StopsReading);
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  // A pause in data (FLOWCONTROL-SUSPEND), the error notice, and a byte
  // behind them: once the byte is on the screen both have been taken.
  server.SendToClient(Bytes({255, 250, 44, 108, 255, 240, 255, 250, 44, 106, 0x08 | 0x01, 255, 240, 'z'}));
  ASSERT_TRUE(s.Expect("z"));
  // More keys than the connection's buffers hold.
  s.Send(std::string(1 << 20, 'k'));
  EXPECT_TRUE(s.Expect(AsRawMessage("COM Driver reports error 5\r\n"), Ms(15000)));
  EXPECT_EQ(Count(s.Output(), "COM Driver reports error"), 1u);
  // The line error was told: a key typed after a pause, which the line
  // does not take either, is reported with the write time-out alone.
  std::this_thread::sleep_for(Ms(1500));
  s.Send("j");
  EXPECT_TRUE(s.Expect(AsRawMessage("COM Driver reports error 1\r\n"), Ms(15000))) << Escaped(s.Unmatched());
  ASSERT_TRUE(ExitAndCheck(s));
}

// Whether the server was sent (and answered) every setting of 2400,E,7,1
// with DTR and RTS raised.
void ExpectEverySettingOf2400E71(const std::vector<std::string>& commands) {
  std::string all;
  for (const std::string& c : commands) all += c + " ";
  for (const char* asked : {"1:2400", "2:7", "3:3", "4:1", "5:8", "5:11"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), asked), commands.end()) << asked << " not sent: " << all;
  }
}

// A server still silent after a reconnection (one still starting) is not
// one that refuses: the port comes back once it answers, with every
// setting sent then and answered, and no refusal reported.
TEST(Rfc2217Hostile, ServerSilentForSecondsAfterAReconnectionGetsEverySettingOnceItAnswers) {
  ScriptedServer server(Manner::StopsReading);
  Session s;
  s.Start({"COM1:2400,E,7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  const std::size_t shown = s.Output().size();
  server.RestartSlowly(3000);
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  EXPECT_TRUE(s.Expect("port is back", Ms(30000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.Output().find("refused", shown), std::string::npos) << Escaped(s.Output().substr(shown));
  ExpectEverySettingOf2400E71(server.Commands());
  server.SendToClient("answering");
  EXPECT_TRUE(s.Expect("answering"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A server silent for seconds on every new connection (slow to start each
// session) is waited for, not hung up on and called anew: start-up gives
// it a few seconds, and after a drop the one new connection is kept until
// the server speaks.  Each time every setting is sent and answered, and
// nothing is reported refused.
TEST(Rfc2217Hostile, ServerSilentForSecondsOnEveryConnectionIsWaitedFor) {
  ScriptedServer server(Manner::StopsReading);
  server.SilentOnEveryConnection(3000);
  Session s;
  s.Start({"COM1:2400,E,7,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  ExpectEverySettingOf2400E71(server.Commands());
  server.RestartSlowly(0);  // drops the connection; the next is silent for its three seconds
  EXPECT_TRUE(s.Expect("port lost; waiting for it to come back"));
  EXPECT_TRUE(s.Expect("port is back", Ms(30000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.Output().find("refused"), std::string::npos) << Escaped(s.Output());
  ExpectEverySettingOf2400E71(server.Commands());
  EXPECT_EQ(server.Connections(), 2) << "a server still starting was hung up on";
  server.SendToClient("answering");
  EXPECT_TRUE(s.Expect("answering"));
  s.Send("ok");
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (server.Data().find("ok") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server.Data().find("ok"), std::string::npos) << "the key did not reach the server";
  ASSERT_TRUE(ExitAndCheck(s));
}

// DTR and RTS answered with the other value: the server refused them, and
// the start-up says so as for a device that will not set its lines.
TEST(Rfc2217Hostile, ModemLinesAnsweredWithTheOtherValueAreARefusal) {
  ScriptedServer server(Manner::LinesOff);
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())}, Streams::Pipes);
  EXPECT_TRUE(s.Expect("Modem control error"));
  EXPECT_EQ(s.WaitExit(), 1);
}

// A server that stops reading for longer than the connection's time-out for
// unacknowledged data (half a minute), answering only the kernel's window
// probes, is a line that takes nothing, not a lost connection: the port
// is never reported lost, and once it reads again the upload goes on.
TEST(Rfc2217Hostile, ServerThatStopsReadingForMoreThanHalfAMinuteIsNoLostConnection) {
  ScriptedServer server(Manner::StopsReading);
  Session s;
  s.Start({"COM1:19200,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  server.StopReading();
  WriteFile(s.Path("big.bin"), std::string(8 << 20, 'u'));
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("big.bin\r");
  std::this_thread::sleep_for(std::chrono::seconds(40));
  EXPECT_EQ(s.Output().find("port lost"), std::string::npos) << "the stalled connection was given up";
  const std::size_t before = server.Data().size();
  server.ResumeReading();
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (server.Data().size() < before + 8192 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(server.Data().size(), before + 8192) << "the upload did not go on";
  EXPECT_EQ(s.Output().find("port lost"), std::string::npos) << Escaped(s.Output());
  s.Send("\033");
  EXPECT_TRUE(s.Expect("upload aborted", Ms(15000)));
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace

namespace {

// An XModem block as a sender puts it on the telnet stream (its data has
// no IAC to double).
std::string Block(int number, char first) {
  std::string b = Bytes({0x01, number, 255 - number});
  int sum = 0;
  for (int i = 0; i < 128; ++i) {
    b.push_back(static_cast<char>(first + i % 26));
    sum += first + i % 26;
  }
  b.push_back(static_cast<char>(sum & 0xFF));
  return b;
}

// Waits until the data the server got holds `want` bytes, for kLongWait.
std::string DataOnceItHolds(ScriptedServer& server, std::size_t want) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  std::string got = server.Data();
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = server.Data();
  }
  return got;
}

// The server asks for a pause (FLOWCONTROL-SUSPEND) just before a block, and
// ends it (RESUME) a moment later with the next block behind it.  The
// receive's ACK waits for the pause, with nobody else reading the
// connection (the receiving thread itself is the one writing), and goes
// once the pause is over, within the transfer's write time-out: it is not
// dropped, and the bytes that came meanwhile reach the file in order.
TEST(Rfc2217Hostile, AnAckHeldByTheServersPauseGoesOnceItResumes) {
  ScriptedServer server(Manner::StopsReading);  // answers as asked
  Session s;
  s.Start({"COM1:19200,N,8,1"}, {"VELTRAX_COM1=" + LoopbackUrl(server.port())});
  ASSERT_TRUE(s.ExpectTerminalReady());
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  ASSERT_EQ(DataOnceItHolds(server, 1), "\x15") << "no NAK to start";
  const std::string suspend = Bytes({255, 250, 44, 108, 255, 240});
  const std::string resume = Bytes({255, 250, 44, 109, 255, 240});
  server.SendToClient(suspend + Block(1, 'A'));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(server.Data(), "\x15") << "data went during the pause";
  server.SendToClient(resume + Block(2, 'a'));
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_EQ(DataOnceItHolds(server, 3), "\x15\x06\x06") << "the held ACK was lost";
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::seconds(2));
  server.SendToClient("\x04");  // EOT
  EXPECT_TRUE(s.Expect(xmodem::SuccessLine("got.bin")));
  EXPECT_EQ(ReadFile(s.Path("got.bin")), Block(1, 'A').substr(3, 128) + Block(2, 'a').substr(3, 128));
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
