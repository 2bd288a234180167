// SPDX-License-Identifier: MIT
// The telnet and COM port option core on its own: what the server's bytes
// parse into, however they are split; the negotiation's answers (accepted,
// refused once, never looping); the escaping of data and commands; the
// server's answers read.  And the rfc2217:// form of a port name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/telnet_protocol.h"

using namespace platform;

namespace {

// Takes ints so that values above 127 can be listed without a narrowing error; push_back keeps
// zero bytes, which a plain C string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Parses the input split into pieces of `step` bytes; the data, and the
// events as text ("will 1", "sb 44 len 2 cut").
struct Parsed {
  std::string data;
  std::vector<std::string> events;
};

// One parser lives through all the pieces, so a command split between two of them is completed
// from the state it keeps. The step must be at least 1, or the outer loop would not advance.
Parsed ParseInSteps(const std::string& in, std::size_t step, bool binary = true) {
  TelnetParser p;
  Parsed r;
  std::vector<BYTE> out(in.size() + 1);
  for (std::size_t at = 0; at < in.size(); at += step) {
    const std::size_t end = std::min(in.size(), at + step);
    std::size_t pos = at;
    while (pos < end) {
      std::size_t len = 0;
      TelnetEvent e;
      // A call reports at most one event and returns how many bytes it took, so the inner loop
      // goes on from there until the piece is used up. Data that came before the event is appended
      // first.
      pos += TelnetParse(p, reinterpret_cast<const BYTE*>(in.data()) + pos, end - pos, binary, out.data(), &len, &e);
      r.data.append(reinterpret_cast<const char*>(out.data()), len);
      // Indexed by the event kind's numeric value: the order here must follow the enumerators of
      // TelnetEventKind.
      const char* names[] = {"none", "will", "wont", "do", "dont", "sb"};
      if (e.kind == TelnetEventKind::None) continue;
      std::string text = std::string(names[static_cast<int>(e.kind)]) + " " + std::to_string(e.option);
      if (e.kind == TelnetEventKind::Subnegotiation) {
        // The length counts the unescaped bytes after the option: 44, 101, 0, 0, 255, 255 gives
        // option 44 and the four bytes 101, 0, 0, 255, hence "sb 44 len 4 first 101".
        text += " len " + std::to_string(e.length) + (e.cut ? " cut" : "");
        if (e.length > 0) text += " first " + std::to_string(e.data[0]);
      }
      r.events.push_back(text);
    }
  }
  return r;
}

TEST(TelnetParse, DataAndCommandsHoweverSplit) {
  const struct {
    const char* label;
    std::string in;
    std::string data;
    std::vector<std::string> events;
  } cases[] = {
      {"plain data, CR not special", std::string("ab\r\0c", 5), std::string("ab\r\0c", 5), {}},
      {"doubled IAC is one data byte", Bytes({'a', 255, 255, 'b'}), Bytes({'a', 255, 'b'}), {}},
      {"negotiation", Bytes({255, 251, 1, 'x', 255, 254, 44}), "x", {"will 1", "dont 44"}},
      {"NOP, GA, DM and a stray SE are dropped", Bytes({'a', 255, 241, 255, 249, 255, 242, 255, 240, 'b'}), "ab", {}},
      {"a subnegotiation with a doubled IAC in it",
       Bytes({255, 250, 44, 101, 0, 0, 255, 255, 255, 240, 'z'}),
       "z",
       {"sb 44 len 4 first 101"}},
      {"a command broken off inside a subnegotiation is taken",
       Bytes({255, 250, 44, 1, 2, 255, 251, 3, 'q'}),
       "q",
       {"will 3"}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte put a break between an IAC and its command and inside each doubled IAC;
    // the last size hands over the whole input at once, where several events must still come out
    // one by one.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.in.size()}) {
      const Parsed r = ParseInSteps(c.in, step);
      EXPECT_EQ(r.data, c.data) << c.label << ", pieces of " << step;
      EXPECT_EQ(r.events, c.events) << c.label << ", pieces of " << step;
    }
  }
}

// The body is 107 and 100000 letters, of which kSubnegotiationMax bytes are kept and the event is
// marked cut. The rest is still consumed up to IAC SE, so the "k" behind it arrives as data.
TEST(TelnetParse, LongAndEndlessSubnegotiationsStayBounded) {
  std::string huge = Bytes({255, 250, 44, 107});
  huge += std::string(100000, 'x');
  huge += Bytes({255, 240, 'k'});
  const Parsed r = ParseInSteps(huge, 4096);
  EXPECT_EQ(r.data, "k");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], "sb 44 len " + std::to_string(kSubnegotiationMax) + " cut first 107");

  // One that never ends swallows what follows and shows none of it.
  const Parsed endless = ParseInSteps(Bytes({255, 250, 99}) + std::string(50000, 'y'), 1000);
  EXPECT_EQ(endless.data, "");
  EXPECT_TRUE(endless.events.empty());
}

TEST(TelnetParse, WithoutBinaryCrNulIsCr) {
  // The length is given because the literal holds a NUL. With single-byte pieces the CR and its
  // NUL come in different calls, so the parser has to remember the CR; CR LF passes unchanged.
  EXPECT_EQ(ParseInSteps(std::string("a\r\0b\r\nc", 7), 1, false).data, "a\rb\r\nc");
  EXPECT_EQ(ParseInSteps(std::string("a\r\0b", 4), 1, true).data, std::string("a\r\0b", 4));
}

// An answer is either one three-byte command or nothing, which shows as an empty string. The call
// also updates o, so the result depends on the calls made before it.
std::string Answer(TelnetOptions& o, TelnetEventKind k, BYTE option) {
  BYTE out[3];
  const std::size_t n = TelnetAnswer(o, k, option, out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The steps build on one another through o: agreement first, then refusals, then options being
// turned off. Moving a step changes what the later ones should expect.
TEST(TelnetNegotiation, WantedOptionsAcceptedOthersRefusedOnceNoLoops) {
  using K = TelnetEventKind;
  TelnetOptions o;
  BYTE greeting[32];
  const std::size_t n = TelnetGreeting(o, greeting);
  // Five commands of three bytes: WILL and DO for option 0, WILL and DO for option 3, and WILL
  // alone for 44, which only the client offers to perform.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(greeting), n),
            Bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44}));
  // Answers to our own requests need no answer back.
  EXPECT_EQ(Answer(o, K::Do, kOptionBinary), "");
  // Each direction of BINARY is agreed separately: the server's DO settles what we send, its WILL
  // what we receive.
  EXPECT_EQ(Answer(o, K::Will, kOptionBinary), "");
  EXPECT_EQ(Answer(o, K::Do, kOptionComPort), "");
  EXPECT_TRUE(TelnetBinaryIn(o));
  EXPECT_TRUE(TelnetBinaryOut(o));
  EXPECT_TRUE(TelnetComPortOn(o));
  // Asked again while on: no answer (the loop rule).
  EXPECT_EQ(Answer(o, K::Do, kOptionBinary), "");
  // ECHO and any other option refused, once each.
  EXPECT_EQ(Answer(o, K::Will, 1), Bytes({255, 254, 1}));
  EXPECT_EQ(Answer(o, K::Will, 1), "");
  // A refusal mirrors the request: WILL is turned down with DONT (254), DO with WONT (252).
  EXPECT_EQ(Answer(o, K::Do, 24), Bytes({255, 252, 24}));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(Answer(o, K::Do, 24), "");
  // The server's side will not do the COM port option: the client cannot.
  EXPECT_EQ(Answer(o, K::Wont, 1), "");
  // Here the option was already on, so the server's DONT is a change and gets a WONT back, unlike
  // a DONT that merely answers our offer.
  EXPECT_EQ(Answer(o, K::Dont, kOptionComPort), Bytes({255, 252, 44}));
  EXPECT_FALSE(TelnetComPortOn(o));
  EXPECT_TRUE(o.comPortRefused);
  // The server turns BINARY off: acknowledged once.
  EXPECT_EQ(Answer(o, K::Wont, kOptionBinary), Bytes({255, 254, 0}));
  EXPECT_EQ(Answer(o, K::Wont, kOptionBinary), "");
  EXPECT_FALSE(TelnetBinaryIn(o));
}

TEST(TelnetNegotiation, ARefusedRequestNeedsNoAnswer) {
  TelnetOptions o;
  BYTE greeting[32];
  (void)TelnetGreeting(o, greeting);
  // The greeting's WILL 44 is still open, so this DONT is the reply to it. Answering would start
  // the exchange again; the refusal is only recorded.
  EXPECT_EQ(Answer(o, TelnetEventKind::Dont, kOptionComPort), "");
  EXPECT_TRUE(o.comPortRefused);
}

TEST(TelnetEncode, DataAndCommandsEscaped) {
  const std::string data = Bytes({'a', 255, '\r', 0, 'b'});
  // Twice the input is the worst case, when each byte needs a second one: an IAC its double or,
  // without BINARY, a CR its NUL.
  std::vector<BYTE> out(2 * data.size());
  std::size_t n = TelnetEscape(reinterpret_cast<const BYTE*>(data.data()), data.size(), true, out.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), Bytes({'a', 255, 255, '\r', 0, 'b'}));
  // The reverse of the parser's rule without BINARY: a lone CR goes out as CR NUL, which the
  // parser turns back into CR.
  n = TelnetEscape(reinterpret_cast<const BYTE*>("\r"), 1, false, out.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), Bytes({'\r', 0}));

  BYTE cmd[16];
  // The value goes out in four bytes, highest first: 0, 0, 255, 0x60. With the 255 doubled the
  // command takes 11 bytes.
  n = ComPortNumber(kComSetBaudRate, 0x0000FF60, 4, cmd);  // an IAC inside the value is doubled
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmd), n),
            Bytes({255, 250, 44, 1, 0, 0, 255, 255, 0x60, 255, 240}));
  n = ComPortNumber(kComSetParity, 3, 1, cmd);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cmd), n), Bytes({255, 250, 44, 3, 3, 255, 240}));
}

// The server's codes are the client's plus 100, so 101 reads as kComSetBaudRate while 1 itself is
// not an answer. The value is read highest byte first: 9 * 256 + 96 = 2400.
TEST(TelnetEncode, ServerAnswersRead) {
  const struct {
    std::string sb;  // the subnegotiation's bytes after option 44
    bool known;
    BYTE code;
    bool hasValue;
    std::uint32_t value;
  } cases[] = {
      {Bytes({101, 0, 0, 9, 96}), true, kComSetBaudRate, true, 2400},
      {Bytes({101, 0, 0, 9, 96, 7, 7}), true, kComSetBaudRate, true, 2400},  // extra bytes ignored
      {Bytes({101, 0, 9}), true, kComSetBaudRate, false, 0},                 // too short: no value
      {Bytes({102, 7}), true, kComSetDataSize, true, 7},
      {Bytes({105, 8}), true, kComSetControl, true, 8},
      {Bytes({107, 0x30}), true, kComNotifyModemState, true, 0x30},
      {Bytes({108}), true, kComFlowSuspend, false, 0},
      {Bytes({100}), true, kComSignature, false, 0},
      {Bytes({1, 0, 0, 9, 96}), false, 0, false, 0},  // a client's code
      {Bytes({113, 1}), false, 0, false, 0},
  };
  for (const auto& c : cases) {
    TelnetEvent e;
    e.kind = TelnetEventKind::Subnegotiation;
    e.option = kOptionComPort;
    // Builds the event as the parser would leave it, without the option in the data; this counts
    // on a new TelnetEvent having length 0.
    for (char ch : c.sb) e.data[e.length++] = static_cast<BYTE>(ch);
    ComPortAnswer a;
    ASSERT_EQ(ReadComPortAnswer(e, &a), c.known) << static_cast<int>(e.data[0]);
    if (!c.known) continue;
    EXPECT_EQ(a.code, c.code);
    // A short value does not make the answer unknown: with two of the four rate bytes the code is
    // still reported, only hasValue is false.
    EXPECT_EQ(a.hasValue, c.hasValue) << static_cast<int>(e.data[0]);
    if (c.hasValue) {
      EXPECT_EQ(a.value, c.value);
    }
  }
}

// The port must be a whole decimal number from 1 to 65535. The last colon cannot simply be taken
// as the separator, since an unbracketed IPv6 address has to be refused.
TEST(NetworkPortPath, HostAndPortOrNotWellFormed) {
  const struct {
    const char* path;
    bool ok;
    const char* host;
    unsigned port;
  } cases[] = {
      {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", 2217},
      {"rfc2217://lab-server.example:7001", true, "lab-server.example", 7001},
      {"rfc2217://[::1]:65535", true, "::1", 65535},
      {"rfc2217://[fe80::1%eth0]:1", true, "fe80::1%eth0", 1},
      {"rfc2217://host", false, "", 0},
      {"rfc2217://host:", false, "", 0},
      {"rfc2217://:2217", false, "", 0},
      {"rfc2217://host:0", false, "", 0},
      {"rfc2217://host:65536", false, "", 0},
      {"rfc2217://host:22x", false, "", 0},
      {"rfc2217://::1:2217", false, "", 0},  // an IPv6 address needs its brackets
      {"rfc2217://[::1:2217", false, "", 0},
      {"rfc2217://[::1]2217", false, "", 0},
      {"rfc2217://[127.0.0.1]:3001", false, "", 0},  // brackets are for IPv6 addresses only
      {"rfc2217://[lab-server.example]:3001", false, "", 0},
      {"/dev/ttyS0", false, "", 0},
  };
  for (const auto& c : cases) {
    // Set afresh for each case, so that a result left by the one before cannot satisfy the checks.
    char host[64] = "";
    unsigned port = 0;
    EXPECT_EQ(SplitNetworkPortPath(c.path, host, sizeof host, &port), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host) << c.path;
    EXPECT_EQ(port, c.port) << c.path;
  }
  EXPECT_TRUE(IsNetworkPortPath("rfc2217://h:1"));
  // The scheme is matched with its case.
  EXPECT_FALSE(IsNetworkPortPath("RFC2217://h:1"));
  // A raw TCP stream's path, by the same rules under its own scheme only.
  char host[64] = "";
  unsigned port = 0;
  EXPECT_TRUE(SplitHostPortPath("socket://[::1]:4555", kSocketPortScheme, host, sizeof host, &port));
  EXPECT_STREQ(host, "::1");
  EXPECT_EQ(port, 4555u);
  EXPECT_FALSE(SplitHostPortPath("socket://vm-host", kSocketPortScheme, host, sizeof host, &port));
  // A well-formed path is still refused under a scheme other than the one asked for, in both
  // directions.
  EXPECT_FALSE(SplitHostPortPath("rfc2217://h:1", kSocketPortScheme, host, sizeof host, &port));
  EXPECT_FALSE(SplitNetworkPortPath("socket://h:1", host, sizeof host, &port));
}

}  // namespace
