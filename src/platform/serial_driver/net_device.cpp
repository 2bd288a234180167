// SPDX-License-Identifier: MIT
// The port on a device server: connecting, and the settings as the
// server's commands and answers (net_device.h).
#include "platform/serial_driver/net_device.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/io.h"
#include "platform/base/threads.h"
#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/line_format.h"
#include "platform/serial_driver/net_stream.h"
#include "platform/serial_driver/net_window.h"

namespace platform {
namespace {

// How often a UNIX socket whose listener's backlog is full is asked again.
constexpr ULONG kUnixConnectRetryMs = 50;
// How long a reopen attempt looks again at a kept connection whose server
// has not yet said whether it does the COM port option (see NetPutSettings).
constexpr long long kSilentLookMs = 500;
// Keepalive: a peer that has gone silent is probed after kKeepIdleS, every
// kKeepIntervalS, and given up after kKeepCount probes; data unacknowledged
// for kTcpUserTimeoutMs ends the connection too (net_window.h).  Together about half a minute.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
// The modem state bits the server is asked to report (CD, RI, DSR, CTS and
// their changes), and the line state bits (break, framing, parity and
// overrun errors).
constexpr BYTE kModemStateMask = 0xFF;
constexpr BYTE kLineStateMask = kLineStateErrors;

// The size of the TCP socket's send queue: with the line's pace
// (line_pace.h) it bounds what a server that stops reading takes with it.
constexpr int kWireQueueBytes = 4096;
// How long a modem line request waits for its answer (see NetPutModemLines).
constexpr int kModemAnswerWaitMs = 1000;

constexpr BYTE kControlAskFlow = 0;
constexpr BYTE kPurgeTransmit = 2;  // PURGE-DATA: the server's transmit buffer
constexpr BYTE kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;

void CloseQuietly(int fd) {
  if (fd >= 0) (void)close(fd);  // a descriptor that never became the port: nothing to undo
}

// The socket options of a port connection.  Each is a help, none a need:
// a refused one leaves the connection usable (and its loss noticed later).
void TuneSocket(int s) {
  const int on = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  (void)setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  (void)setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  (void)setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs, sizeof kTcpUserTimeoutMs);
  (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kWireQueueBytes, sizeof kWireQueueBytes);
}

// One address tried within the time left; the socket, or -1.
int ConnectOne(const addrinfo& a, long long deadline) {
  const int s = socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, a.ai_addr, a.ai_addrlen) == 0) return s;
  if (errno == EINPROGRESS || errno == EINTR) {
    // Writable once the connection is made or has failed; SO_ERROR tells which.
    const long long left = deadline - MonotonicMs();
    int err = 0;
    socklen_t len = sizeof err;
    if (left > 0 && WaitFor(s, true, static_cast<int>(left)) == WaitResult::Ready &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return s;
    }
  }
  CloseQuietly(s);
  return -1;
}

// A TCP connection to the path's server within waitMs, or -1 (and, when
// why is given, the reason in it).
int ConnectToServer(const char* path, int waitMs, ServerReach* why = nullptr) {
  return NetConnectTcp(path, kNetworkPortScheme, waitMs, why);
}

}  // namespace

int NetConnectTcp(const char* path, const char* scheme, int waitMs, ServerReach* why) {
  ServerReach unused = ServerReach::Answers;
  ServerReach& reach = why != nullptr ? *why : unused;
  char host[256];
  unsigned port = 0;
  reach = ServerReach::BadPath;
  if (!SplitHostPortPath(path, scheme, host, sizeof host, &port)) return -1;
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  reach = ServerReach::UnknownHost;
  if (getaddrinfo(host, service, &hints, &found) != 0) return -1;
  const long long deadline = MonotonicMs() + waitMs;
  int s = -1;
  for (const addrinfo* a = found; a != nullptr && s < 0; a = a->ai_next) s = ConnectOne(*a, deadline);
  freeaddrinfo(found);
  reach = s >= 0 ? ServerReach::Answers : ServerReach::NoAnswer;
  if (s >= 0) TuneSocket(s);
  return s;
}

int NetConnectUnix(const char* path, int waitMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path, n);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // A UNIX stream connection is made at once or not at all: EAGAIN is a
  // listener whose backlog is full (a console another client holds, with
  // others waiting), and leaves the socket unconnected.  It is asked
  // again within waitMs, as the listener may take one meanwhile.
  const long long deadline = MonotonicMs() + waitMs;
  int rc = -1;
  while ((rc = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 && errno == EAGAIN &&
         MonotonicMs() < deadline) {
    DosSleep(kUnixConnectRetryMs);
  }
  if (rc == 0) {
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kWireQueueBytes, sizeof kWireQueueBytes);  // a help only
    return s;
  }
  CloseQuietly(s);
  return -1;
}

namespace {

bool Gone(const NetConnection& c) { return c.ended.load(std::memory_order_acquire); }

// Sends one command, behind what the port wrote before it.
bool Send(NetConnection& c, int fd, BYTE code, std::uint32_t value, std::size_t size) {
  BYTE out[16];
  return NetSendCommand(c, fd, out, ComPortNumber(code, value, size, out));
}

enum class Answer { Value, None, Gone };

// Waits until the server answers code for the answer after `before`.
Answer AwaitAnswer(NetConnection& c, int fd, BYTE code, std::uint32_t before, long long deadline,
                   std::uint32_t* value) {
  const auto answered = [&] { return c.answers[code].load(std::memory_order_acquire) != before; };
  if (NetAwait(c, fd, deadline, answered)) {
    *value = c.values[code].load(std::memory_order_relaxed);
    c.everAnswered = true;
    return Answer::Value;
  }
  return Gone(c) ? Answer::Gone : Answer::None;
}

// One command and its answer.  Answer::Value with what the server now
// holds in *value.
Answer Ask(NetConnection& c, int fd, BYTE code, std::uint32_t value, std::size_t size, std::uint32_t* got,
           int waitMs = kAnswerWaitMs) {
  const std::uint32_t before = c.answers[code].load(std::memory_order_acquire);
  if (!Send(c, fd, code, value, size)) return Gone(c) ? Answer::Gone : Answer::None;
  return AwaitAnswer(c, fd, code, before, MonotonicMs() + waitMs, got);
}

bool WaitForComPort(NetConnection& c, int fd, long long deadline) {
  (void)NetAwait(c, fd, deadline, [&] {
    return c.comPort.load(std::memory_order_acquire) != static_cast<int>(ComPortState::Undecided);
  });
  return c.comPort.load(std::memory_order_acquire) == static_cast<int>(ComPortState::On);
}

bool ComPortOn(const NetConnection& c) {
  return c.comPort.load(std::memory_order_acquire) == static_cast<int>(ComPortState::On);
}

// The six parts of the settings, as the server's values.
enum Part : std::size_t { kBaud, kDataSize, kParity, kStopSize, kFlowOut, kFlowIn, kParts };

struct PartCommand {
  BYTE code;
  std::size_t size;
};
constexpr PartCommand kPartCommands[kParts] = {
    {kComSetBaudRate, 4}, {kComSetDataSize, 1}, {kComSetParity, 1},
    {kComSetStopSize, 1}, {kComSetControl, 1},  {kComSetControl, 1},
};

// The server's values for settings t.
ServerSettings ServerValues(const termios& t) {
  ServerSettings s{};
  const auto rate = SpeedToBitRate(cfgetospeed(&t));
  s.baudRate = rate ? *rate : 9600;
  const LineCharacteristics f = LineFormatFromCflag(t.c_cflag);
  s.dataSize = f.bDataBits;
  s.parity = static_cast<BYTE>(f.bParity + 1);  // none 1, odd 2, even 3, mark 4, space 5
  s.stopSize = f.bStopBits == STOP_BITS_TWO ? 2 : 1;
  s.flowOut = (t.c_cflag & CRTSCTS) ? 3 : (t.c_iflag & IXON) ? 2 : 1;
  s.flowIn = (t.c_cflag & CRTSCTS) ? 16 : (t.c_iflag & IXOFF) ? 15 : 14;
  return s;
}

std::uint32_t Value(const ServerSettings& s, std::size_t part) {
  switch (part) {
    case kBaud: return s.baudRate;
    case kDataSize: return s.dataSize;
    case kParity: return s.parity;
    case kStopSize: return s.stopSize;
    case kFlowOut: return s.flowOut;
    default: return s.flowIn;
  }
}

void SetValue(ServerSettings& s, std::size_t part, std::uint32_t v) {
  switch (part) {
    case kBaud: s.baudRate = v; break;
    case kDataSize: s.dataSize = static_cast<BYTE>(v); break;
    case kParity: s.parity = static_cast<BYTE>(v); break;
    case kStopSize: s.stopSize = static_cast<BYTE>(v); break;
    case kFlowOut: s.flowOut = static_cast<BYTE>(v); break;
    default: s.flowIn = static_cast<BYTE>(v); break;
  }
}

// Whether the part needs the server at all.  The inbound flow control is
// sent only for XON/XOFF on input (or to end it): hardware flow control
// covers both ways, and many servers do not know the inbound requests, so
// none is taken as what a server holds until told otherwise.
bool PartNeeded(const NetConnection& c, const ServerSettings& want, std::size_t part) {
  if (part != kFlowIn) return true;
  return want.flowOut != 3 && (want.flowIn == 15 || c.known.flowIn != 14);
}

// Puts one part on the server; false when it refused (answered another
// value, or nothing in time).  The answer is what the server now holds.
bool PutPart(NetConnection& c, int fd, std::size_t part, std::uint32_t want, DeviceTrouble* trouble) {
  std::uint32_t got = 0;
  const Answer a = Ask(c, fd, kPartCommands[part].code, want, kPartCommands[part].size, &got);
  if (a == Answer::Gone) *trouble = DeviceTrouble::Gone;
  if (a != Answer::Value) {
    c.isKnown[part] = false;
    return false;
  }
  SetValue(c.known, part, got);
  c.isKnown[part] = true;
  return got == want;
}

using PartSet = std::array<bool, kParts>;

// The parts a request is about.
PartSet PartsOf(const TermiosRequest& r) {
  const bool flow = (r.cflagMask & CRTSCTS) != 0;
  return {r.setSpeed,
          (r.cflagMask & CSIZE) != 0,
          (r.cflagMask & (PARENB | PARODD | CMSPAR)) != 0,
          (r.cflagMask & CSTOPB) != 0,
          flow || (r.iflagMask & IXON) != 0,
          flow || (r.iflagMask & IXOFF) != 0};
}

// Puts the parts of want that are asked and differ from what the server
// holds; on a refusal puts back what this call changed.
USHORT PutParts(NetConnection& c, int fd, const ServerSettings& want, const PartSet& asked, DeviceTrouble* trouble) {
  *trouble = DeviceTrouble::None;
  if (Gone(c)) {
    *trouble = DeviceTrouble::Gone;
    return ERROR_NOT_SUPPORTED;
  }
  if (!ComPortOn(c)) return ERROR_NOT_SUPPORTED;  // a server without the COM port option takes no setting
  const ServerSettings before = c.known;
  const std::array<bool, kParts> knownBefore = c.isKnown;
  for (std::size_t part = 0; part < kParts; ++part) {
    if (!asked[part] || !PartNeeded(c, want, part)) continue;
    if (c.isKnown[part] && Value(c.known, part) == Value(want, part)) continue;
    if (PutPart(c, fd, part, Value(want, part), trouble)) continue;
    if (*trouble == DeviceTrouble::Gone) return ERROR_NOT_SUPPORTED;
    for (std::size_t back = 0; back <= part; ++back) {
      if (!knownBefore[back] || Value(before, back) == Value(c.known, back)) continue;
      if (!PutPart(c, fd, back, Value(before, back), trouble) && *trouble == DeviceTrouble::None) {
        *trouble = DeviceTrouble::Mixed;  // it took part of the change and will not take it back
      }
    }
    return ERROR_NOT_SUPPORTED;
  }
  return 0;
}

// The settings the server told at the start, over the raw mode's: what it
// did not tell stays 9600 8N1 without flow control.
termios SettingsFromServer(NetConnection& c) {
  termios t{};
  t = ApplyTermiosRequest(t, RawModeRequest(0x11, 0x13));
  t.c_cflag |= CS8;
  (void)cfsetispeed(&t, B9600);  // a speed of the table: cannot fail
  (void)cfsetospeed(&t, B9600);
  if (c.isKnown[kBaud]) {
    const auto speed = BitRateToSpeed(static_cast<USHORT>(c.known.baudRate));
    if (c.known.baudRate <= 0xFFFF && speed) t = ApplyTermiosRequest(t, BitRateRequest(*speed));
  }
  const LineCharacteristics f{c.known.dataSize, static_cast<BYTE>(c.known.parity - 1),
                              c.known.stopSize == 2 ? STOP_BITS_TWO : STOP_BITS_ONE};
  const auto bits = LineFormatToCflag(f);
  if (c.isKnown[kDataSize] && c.isKnown[kParity] && c.isKnown[kStopSize] && bits) {
    t = ApplyTermiosRequest(t, LineFormatRequest(*bits));
  }
  if (c.isKnown[kFlowOut]) {
    const FlowControl flow{c.known.flowOut == 3, c.known.flowOut == 2, false};
    t = ApplyTermiosRequest(t, FlowControlRequest(flow, 0x11, 0x13));
  }
  return t;
}

// The modem lines' SET-CONTROL values: on and off, DTR [0] and RTS [1].
constexpr BYTE kLineOn[2] = {kDtrOn, kRtsOn};
constexpr BYTE kLineOff[2] = {kDtrOff, kRtsOff};

// The answer to a line request: another value of the same line is a
// refusal; anything else (some servers answer a fixed value) is taken.
void NoteLineAnswer(NetConnection& c, std::size_t line, bool on, BYTE got) {
  c.lineRefused[line] = got == (on ? kLineOff[line] : kLineOn[line]);
}

// Asks the server what it holds and raises DTR and RTS: all at once, the
// answers within one wait.  The flow question goes first and the line
// requests before the others, and a server answers in order: once the stop
// size's answer is in, every SET-CONTROL answer that comes at all is in,
// the first the flow's and the rest the lines'.  So a server that does not
// answer the lines (ser2net serving a pseudo-terminal) costs no wait.
void RaiseLinesAndAskSettings(NetConnection& c, int fd) {
  constexpr std::size_t kAsked = 5;
  const std::uint32_t controlBefore = c.answers[kComSetControl].load(std::memory_order_acquire);
  if (!Send(c, fd, kComSetControl, kControlAskFlow, 1)) return;
  for (std::size_t line = 0; line < 2; ++line) {
    if (!Send(c, fd, kComSetControl, kLineOn[line], 1)) return;
    c.lineAsked[line] = 1;
  }
  std::array<std::uint32_t, kAsked> before{};
  for (std::size_t part = 0; part < kFlowOut; ++part) {
    const BYTE code = kPartCommands[part].code;
    before[part] = c.answers[code].load(std::memory_order_acquire);
    if (!Send(c, fd, code, 0, kPartCommands[part].size)) return;
  }
  const long long deadline = MonotonicMs() + kAnswerWaitMs;
  for (std::size_t part = 0; part < kFlowOut; ++part) {
    std::uint32_t got = 0;
    if (AwaitAnswer(c, fd, kPartCommands[part].code, before[part], deadline, &got) != Answer::Value) continue;
    SetValue(c.known, part, got);
    c.isKnown[part] = true;
  }
  const std::uint32_t controls = c.answers[kComSetControl].load(std::memory_order_acquire) - controlBefore;
  const auto logged = [&](std::uint32_t i) {
    return c.controlLog[(controlBefore + i) % NetConnection::kControlLog].load(std::memory_order_relaxed);
  };
  if (controls > 0) {
    SetValue(c.known, kFlowOut, logged(0));
    c.isKnown[kFlowOut] = true;
  }
  for (std::uint32_t line = 0; line + 1 < controls && line < 2; ++line) NoteLineAnswer(c, line, true, logged(line + 1));
  c.linesUnanswered = controls < 3;
}

// Once the server does the COM port option: the notices are asked for (a
// wish only: no answer is waited for), the settings it holds asked, DTR and
// RTS raised.  Once per connection.
void Greet(NetConnection& c, int fd) {
  if (c.greeted) return;
  c.greeted = true;
  (void)Send(c, fd, kComSetModemStateMask, kModemStateMask, 1);
  (void)Send(c, fd, kComSetLineStateMask, kLineStateMask, 1);
  RaiseLinesAndAskSettings(c, fd);
}

}  // namespace

int NetConnect(const char* path, int waitMs, NetConnection** conn, termios* inForce) {
  // A server still starting has the whole wait to take the connection and
  // agree to the COM port option (or refuse it).
  const long long deadline = MonotonicMs() + waitMs;
  const int tcp = ConnectToServer(path, waitMs);
  if (tcp < 0) return -1;
  NetConnection* c = TakeConnectionRecord();
  if (c == nullptr) {
    CloseQuietly(tcp);
    return -1;
  }
  if (WaitForComPort(*c, tcp, deadline)) Greet(*c, tcp);
  if (Gone(*c)) {
    // The server ended the connection at once: it refuses us.
    CloseQuietly(tcp);
    DropConnectionHold(c);
    return -1;
  }
  *inForce = SettingsFromServer(*c);
  NetSetCharTime(*c, CharacterTimeUs(*inForce));
  *conn = c;
  return tcp;
}

void NetRelease(NetConnection* conn) { DropConnectionHold(conn); }

USHORT NetChangeSettings(NetConnection& c, int fd, const termios& current, const TermiosRequest& request,
                         termios* inForce, DeviceTrouble* trouble) {
  const termios wanted = ApplyTermiosRequest(current, request);
  const USHORT rc = PutParts(c, fd, ServerValues(wanted), PartsOf(request), trouble);
  if (rc == 0) {
    *inForce = wanted;
    NetSetCharTime(c, CharacterTimeUs(wanted));
  }
  return rc;
}

USHORT NetPutModemLines(NetConnection& c, int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                        DeviceTrouble* trouble) {
  *trouble = DeviceTrouble::None;
  if (Gone(c)) *trouble = DeviceTrouble::Gone;
  if (Gone(c) || !ComPortOn(c)) return ERROR_INVALID_FUNCTION;
  const int wanted[2] = {raiseDtr ? 1 : dropDtr ? 0 : -1, raiseRts ? 1 : dropRts ? 0 : -1};
  USHORT rc = 0;
  for (std::size_t line = 0; line < 2; ++line) {
    if (wanted[line] < 0) continue;
    const bool on = wanted[line] == 1;
    // Asked of this connection already (DTR and RTS are raised at the
    // connection): the answer then stands.
    if (c.lineAsked[line] == wanted[line]) {
      if (c.lineRefused[line]) rc = ERROR_INVALID_FUNCTION;
      continue;
    }
    const BYTE value = on ? kLineOn[line] : kLineOff[line];
    c.lineAsked[line] = wanted[line];
    c.lineRefused[line] = false;
    // A server that does not answer the modem lines at all (ser2net serving
    // a pseudo-terminal) is a device without modem lines, which a terminal
    // device's driver takes too: the request succeeds and changes nothing,
    // and is sent without waiting for an answer.
    if (c.linesUnanswered) {
      if (!Send(c, fd, kComSetControl, value, 1) && Gone(c)) *trouble = DeviceTrouble::Gone;
      if (*trouble == DeviceTrouble::Gone) return ERROR_INVALID_FUNCTION;
      continue;
    }
    std::uint32_t got = 0;
    const Answer a = Ask(c, fd, kComSetControl, value, 1, &got, kModemAnswerWaitMs);
    if (a == Answer::Gone) {
      *trouble = DeviceTrouble::Gone;
      return ERROR_INVALID_FUNCTION;
    }
    if (a == Answer::None) c.linesUnanswered = true;
    if (a == Answer::Value) NoteLineAnswer(c, line, on, static_cast<BYTE>(got));
    if (c.lineRefused[line]) rc = ERROR_INVALID_FUNCTION;
  }
  return rc;
}

USHORT NetPutSettings(NetConnection& c, int fd, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused,
                      termios* inForce) {
  *refused = Refusals{};
  // A server still silent on the COM port option, or on every question,
  // is one still starting, not one that refuses: the connection is kept
  // and asked again (ERROR_NOT_READY) until it answers, and then every
  // setting is sent and checked.  Only its refusal of the option, or an
  // answer with another value, is a refusal.
  (void)WaitForComPort(c, fd, MonotonicMs() + kSilentLookMs);
  if (Gone(c)) return ERROR_OPEN_FAILED;
  if (c.comPort.load(std::memory_order_acquire) == static_cast<int>(ComPortState::Undecided)) return ERROR_NOT_READY;
  if (ComPortOn(c)) Greet(c, fd);
  DeviceTrouble trouble = DeviceTrouble::None;
  const ServerSettings want = ServerValues(t);
  // Each part alone, as a terminal device is given them, so that one
  // refusal does not hold back the rest.
  for (std::size_t part = 0; part < kParts; ++part) {
    if (!PartNeeded(c, want, part)) continue;
    if (!ComPortOn(c) || !PutPart(c, fd, part, Value(want, part), &trouble)) {
      if (ComPortOn(c) && !c.everAnswered && trouble == DeviceTrouble::None) return ERROR_NOT_READY;
      if (part == kBaud) refused->bitRate = true;
      if (part == kDataSize || part == kParity || part == kStopSize) refused->lineFormat = true;
      if (part == kFlowOut || part == kFlowIn) refused->flowControl = true;
    }
    if (trouble == DeviceTrouble::Gone) return ERROR_OPEN_FAILED;
  }
  if (NetPutModemLines(c, fd, dtrOn, !dtrOn, rtsOn, !rtsOn, &trouble) != 0) refused->modemLines = true;
  if (trouble == DeviceTrouble::Gone) return ERROR_OPEN_FAILED;
  *inForce = t;
  NetSetCharTime(c, CharacterTimeUs(t));
  return 0;
}

bool NetDrain(NetConnection& c, int fd, int stallMs) { return NetDrainLine(c, fd, stallMs); }

USHORT NetPurge(NetConnection& c, int fd) {
  if (Gone(c)) return ERROR_WRITE_FAULT;
  NetDiscard(c);
  if (!ComPortOn(c)) return 0;
  // Behind what was sent already: that is what the server is to drop.
  return Send(c, fd, kComPurgeData, kPurgeTransmit, 1) ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace platform
