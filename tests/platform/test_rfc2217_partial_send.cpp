// SPDX-License-Identifier: MIT
// A write the device server's TCP socket takes only in part, against a
// scripted server on the loopback whose side of the stream the test reads
// itself.  The socket's send buffer and the server's receive buffer are
// made small and the server stops reading, so that the port's ordinary
// writes fill them until one is cut short -- inside a doubled FFh, the
// case where the rest must still begin with the pair's second half.  What
// the port counted as written then reaches the server in order when the
// port is closed, and a purge (Esc's) keeps that second half: no FFh
// arrives cut, no telnet command is made of data, and what is written
// after the purge arrives whole.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "support/fd_io.h"
#include "support/network_servers.h"
#include "support/port_requests.h"

using namespace vtest;

namespace {

constexpr unsigned char kIac = 0xFF;

// The server's side of the stream, decoded byte by byte on its own (not by
// the port's telnet code): the data, the COM port commands with the data
// count at which each came, and any IAC that begins no telnet command.
struct ServerView {
  enum class State { Data, Iac, Option, Sub, SubIac };
  struct Command {
    int code;
    std::uint32_t value;
    std::size_t at;
  };
  State state = State::Data;
  std::string data;
  std::string sub;
  std::vector<Command> commands;
  std::vector<std::string> strays;
  std::string replies;  // the answers to the commands, for the client

  void Feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Step(p[i]);
  }
  void Step(unsigned char b) {
    switch (state) {
      case State::Data:
        if (b == kIac) state = State::Iac;
        else data.push_back(static_cast<char>(b));
        return;
      case State::Iac:
        state = State::Data;
        if (b == kIac) data.push_back(static_cast<char>(b));
        else if (b >= 0xFB) state = State::Option;  // WILL, WONT, DO, DONT
        else if (b == 0xFA) state = State::Sub, sub.clear();
        else if (b < 0xF1) Stray(b);  // SE outside a subnegotiation, or a data byte
        return;
      case State::Option: state = State::Data; return;
      case State::Sub:
        if (b == kIac) state = State::SubIac;
        else sub.push_back(static_cast<char>(b));
        return;
      case State::SubIac:
        state = b == kIac ? State::Sub : State::Data;
        if (b == kIac) sub.push_back(static_cast<char>(b));
        else if (b == 0xF0) Subnegotiation();
        else Stray(b);
        return;
    }
  }
  void Stray(unsigned char b) {
    strays.push_back("IAC " + std::to_string(b) + " after " + std::to_string(data.size()) + " data bytes");
  }
  // A COM port command is recorded and answered with its own value, as a
  // server that takes every setting does.
  void Subnegotiation() {
    if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != 44) return;
    const int code = static_cast<unsigned char>(sub[1]);
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < sub.size(); ++i) value = value << 8 | static_cast<unsigned char>(sub[i]);
    commands.push_back({code, value, data.size()});
    replies += "\xff\xfa\x2c";
    replies.push_back(static_cast<char>(code + 100));
    for (std::size_t i = 2; i < sub.size(); ++i) {
      replies.push_back(sub[i]);
      if (static_cast<unsigned char>(sub[i]) == kIac) replies.push_back(sub[i]);
    }
    replies += "\xff\xf0";
  }
};

// One read of what the socket has, decoded, its answers sent; what recv
// returned.
ssize_t ReadOnce(int conn, ServerView* view, int waitMs) {
  pollfd p{conn, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return -1;
  unsigned char in[4096];
  const ssize_t got = recv(conn, in, sizeof in, MSG_DONTWAIT);
  if (got > 0) view->Feed(in, static_cast<std::size_t>(got));
  if (!view->replies.empty()) {
    EXPECT_TRUE(WriteAll(conn, view->replies));
    view->replies.clear();
  }
  return got;
}

// The server at work: reads and answers until *stop, or the end.
void Serve(int conn, ServerView* view, const std::atomic<bool>* stop) {
  while (!*stop && ReadOnce(conn, view, 20) != 0) {
  }
}

// Reads until the connection ends (the port closed it).
bool ReadToEnd(int conn, ServerView* view) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadOnce(conn, view, 100) == 0) return true;
  }
  return false;
}

// Reads everything the client's socket took: done once that socket holds
// nothing unacknowledged and nothing is left to read here.  The port keeps
// what its socket has not taken until its next call, and no call comes.
bool ReadWhatTheSocketTook(int conn, int client, ServerView* view) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < until) {
    int unacked = -1;
    if (ioctl(client, SIOCOUTQ, &unacked) != 0) return false;
    if (unacked == 0) {
      while (ReadOnce(conn, view, 0) > 0) {
      }
      return true;
    }
    (void)ReadOnce(conn, view, 20);
  }
  return false;
}

// The port on a connection of the test's own listener, set up with the
// server answering; then the client's send buffer and (at listen) the
// server's receive buffer are as small as the kernel allows.
struct Connection {
  int listener = -1;
  int conn = -1;
  int client = -1;
  HFILE port = 0;
  ServerView view;
  ~Connection() {
    if (conn >= 0) close(conn);  // the test's own sockets: nothing to report
    if (listener >= 0) close(listener);
  }
};

void Connect(Connection* c) {
  int tcpPort = 0;
  c->listener = ListenOnLoopback(&tcpPort, 1);
  ASSERT_GE(c->listener, 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    pollfd p{c->listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kLongWait.count())) != 1) return;
    c->conn = accept4(c->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c->conn < 0) return;
    // DO COM-PORT, WILL BINARY, DO BINARY.
    EXPECT_TRUE(WriteAll(c->conn, std::string("\xff\xfd\x2c\xff\xfb\x00\xff\xfd\x00", 9)));
    Serve(c->conn, &c->view, &stop);
  });
  const USHORT opened = OpenPort(LoopbackUrl(tcpPort), &c->port);
  // A fast line, so that its pace lets the writes fill the buffers soon; a
  // write gives up soon once the socket takes nothing.
  const USHORT rated = opened == 0 ? SetRate(c->port, 57600) : 0;
  const USHORT blocked = opened == 0 ? SetControlBlock(c->port, ControlBlock(30, 30, kWaitForSomething)) : 0;
  stop = true;  // every command was answered, so everything sent so far was read
  server.join();
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(rated, 0);
  ASSERT_EQ(blocked, 0);
  ASSERT_TRUE(c->view.strays.empty()) << c->view.strays.front();
  const auto ref = platform::HandleLookup(c->port);
  ASSERT_TRUE(ref.has_value());
  c->client = ref->fd;
  const int smallest = 1;
  ASSERT_EQ(setsockopt(c->client, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
}

// What the client's socket has taken since the connection began: what
// the server acknowledged and what the socket still holds (read until no
// acknowledgement came between the two looks).
bool TakenBySocket(int client, std::uint64_t* taken) {
  for (int tries = 0; tries < 1000; ++tries) {
    tcp_info before{}, after{};
    socklen_t len = sizeof before;
    int held = 0;
    if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &before, &len) != 0 || ioctl(client, SIOCOUTQ, &held) != 0) {
      return false;
    }
    len = sizeof after;
    if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &after, &len) != 0) return false;
    if (before.tcpi_bytes_acked != after.tcpi_bytes_acked) continue;
    *taken = after.tcpi_bytes_acked + static_cast<std::uint64_t>(held);
    return true;
  }
  return false;
}

// Whether the first `taken` bytes of written, as the wire has it (FFh
// doubled), end between the two halves of a pair.
bool EndsInsideAPair(const std::string& written, std::uint64_t taken) {
  std::uint64_t at = 0;
  for (const char b : written) {
    const std::uint64_t next = at + (b == '\xff' ? 2 : 1);
    if (taken > at && taken < next) return true;
    if (next >= taken) return false;
    at = next;
  }
  return false;
}

// Writes of one marker byte and 63 FFh (127 bytes on the wire: the pairs
// fall at alternate places from write to write), the server silent, until
// one is taken by the socket only in part, cut inside a pair: the port
// then holds the pair's second half and what followed.  A write that finds
// the socket full (cut elsewhere, or not at all) has the server read what
// the socket took, and the writes go on.  *written gets what the writes
// counted as taken.
void CutInsideAPair(Connection* c, std::string* written) {
  std::uint64_t base = 0;
  ASSERT_TRUE(ReadWhatTheSocketTook(c->conn, c->client, &c->view));
  ASSERT_TRUE(TakenBySocket(c->client, &base));
  unsigned seq = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string chunk(64, '\xff');
    chunk[0] = static_cast<char>(seq++ % 255);
    USHORT put = 0;
    const USHORT rc = DosWrite(c->port, chunk.data(), static_cast<USHORT>(chunk.size()), &put);
    written->append(chunk, 0, put);
    std::uint64_t taken = 0;
    ASSERT_TRUE(TakenBySocket(c->client, &taken));
    if (EndsInsideAPair(*written, taken - base)) {
      ASSERT_TRUE(ReadWhatTheSocketTook(c->conn, c->client, &c->view));
      ASSERT_EQ(c->view.state, ServerView::State::Iac) << "the server did not get half a pair last";
      return;
    }
    if (put < chunk.size()) {
      EXPECT_NE(rc, 0);
      ASSERT_TRUE(ReadWhatTheSocketTook(c->conn, c->client, &c->view));
    } else {
      ASSERT_EQ(rc, 0);
    }
  }
  FAIL() << "no write was cut inside a doubled FFh";
}

TEST(Rfc2217PartialSend, WhatTheSocketDidNotTakeReachesTheServerWholeAtCloseAndThroughAPurge) {
  const struct {
    const char* label;
    bool purge;
  } cases[] = {
      {"closed", false},
      {"purged, then written to", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Connection c;
    ASSERT_NO_FATAL_FAILURE(Connect(&c));
    std::string written;
    ASSERT_NO_FATAL_FAILURE(CutInsideAPair(&c, &written));
    const std::string before = c.view.data;
    ASSERT_LT(before.size(), written.size());
    std::string expected = written;
    const std::string after = "after the purge \xff\xff, \xff and \r\n";
    if (k.purge) {
      ASSERT_EQ(DosDevIOCtl(nullptr, nullptr, DEV_FLUSHOUTPUT, IOCTL_GENERAL, c.port), 0);
      USHORT put = 0;
      ASSERT_EQ(DosWrite(c.port, after.data(), static_cast<USHORT>(after.size()), &put), 0);
      ASSERT_EQ(put, after.size());
      // The purge drops what the socket had not taken, all but the pair's
      // second half.
      expected = before + '\xff' + after;
    }
    std::thread server([&] { EXPECT_TRUE(ReadToEnd(c.conn, &c.view)); });
    EXPECT_EQ(DosClose(c.port), 0);
    server.join();
    EXPECT_TRUE(c.view.strays.empty()) << c.view.strays.front();
    EXPECT_EQ(c.view.data.size(), expected.size());
    EXPECT_TRUE(c.view.data == expected) << "the data reached the server changed";
    if (k.purge) {
      bool purged = false;
      for (const auto& cmd : c.view.commands) purged |= cmd.code == 12 && cmd.at == before.size() + 1;
      EXPECT_TRUE(purged) << "no purge came right behind the pair";
    }
  }
}

}  // namespace
