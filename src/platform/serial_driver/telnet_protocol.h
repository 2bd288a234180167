// SPDX-License-Identifier: MIT
// Telnet with the COM port option, as a serial device server speaks it:
// the byte stream parsed into data and commands, the option negotiation,
// and the commands encoded.  Internal to the platform layer; pure (no
// system calls, no clock), so that every case can be tested on its own and
// fuzzed.
//
// The client wants BINARY both ways (no CR NUL, no special CR),
// SUPPRESS-GO-AHEAD both ways and the COM port option on its own side
// (the client sends the commands, the server answers them).  Every other
// option is refused, each only once a connection: a server that asks again
// and again for an option it was refused gets no more answers, so an
// option storm cannot make the client send a storm back.
//
// A command may be split across any two reads: the parser keeps its state
// between calls.  A subnegotiation longer than kSubnegotiationMax bytes is
// kept cut to that length (marked cut) and its rest dropped; one that never
// ends swallows what follows, in bounded memory.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/os2types.h"

namespace platform {

inline constexpr BYTE kTelnetIac = 255;
inline constexpr BYTE kTelnetDont = 254;
inline constexpr BYTE kTelnetDo = 253;
inline constexpr BYTE kTelnetWont = 252;
inline constexpr BYTE kTelnetWill = 251;
inline constexpr BYTE kTelnetSb = 250;
inline constexpr BYTE kTelnetSe = 240;

inline constexpr BYTE kOptionBinary = 0;
inline constexpr BYTE kOptionSuppressGoAhead = 3;
inline constexpr BYTE kOptionComPort = 44;

inline constexpr std::size_t kSubnegotiationMax = 64;

enum class TelnetEventKind : BYTE { None, Will, Wont, Do, Dont, Subnegotiation };

// One complete command of the server's.
struct TelnetEvent {
  TelnetEventKind kind = TelnetEventKind::None;
  BYTE option = 0;
  std::array<BYTE, kSubnegotiationMax> data{};  // a subnegotiation's bytes after the option, IAC IAC undone
  std::size_t length = 0;
  bool cut = false;  // the subnegotiation was longer than data
};

struct TelnetParser {
  enum class State : BYTE { Data, Iac, Verb, SubOption, SubData, SubIac, Cr };
  State state = State::Data;
  BYTE verb = 0;
  TelnetEvent pending{};
};

// Parses in[0..n): data bytes are appended to out (which has room for n
// bytes; *outLen counts them), up to and including the first command that
// completes, which is put in *event (kind None when none did).  Returns the
// count consumed; the caller calls again for the rest.  With binaryIn false
// (the server refused BINARY) a CR NUL from the server is a CR.
std::size_t TelnetParse(TelnetParser& parser, const BYTE* in, std::size_t n, bool binaryIn, BYTE* out,
                        std::size_t* outLen, TelnetEvent* event);

// Where the negotiation of one connection stands.
struct TelnetOptions {
  // For BINARY, SUPPRESS-GO-AHEAD, COM port: whether on, and whether our own
  // request is still unanswered; "us" is the client's side, "him" the
  // server's.
  struct Side {
    bool on = false;
    bool asked = false;
  };
  std::array<Side, 3> us{}, him{};
  // Options already refused once (WILL or DO of the server's).
  std::array<std::uint64_t, 4> refused{};
  bool comPortRefused = false;  // the server will not do the COM port option
};

// The client's opening requests (IAC WILL/DO ...), into out (room for 32);
// returns their length.
std::size_t TelnetGreeting(TelnetOptions& options, BYTE* out);

// The answer to a negotiation command of the server's (Will, Wont, Do,
// Dont), into out (room for 3); returns its length, 0 when none is due.
std::size_t TelnetAnswer(TelnetOptions& options, TelnetEventKind kind, BYTE option, BYTE* out);

// Whether the server's side sends binary, and whether the COM port option
// is on (the server answered DO).
bool TelnetBinaryIn(const TelnetOptions& options);
bool TelnetBinaryOut(const TelnetOptions& options);
bool TelnetComPortOn(const TelnetOptions& options);

// Data for the server: IAC doubled, and without BINARY a CR followed by NUL.
// out has room for 2 * n bytes; returns the length written.
std::size_t TelnetEscape(const BYTE* in, std::size_t n, bool binaryOut, BYTE* out);

// The COM port option's commands (client to server codes 0 to 12).
inline constexpr BYTE kComSignature = 0;
inline constexpr BYTE kComSetBaudRate = 1;
inline constexpr BYTE kComSetDataSize = 2;
inline constexpr BYTE kComSetParity = 3;
inline constexpr BYTE kComSetStopSize = 4;
inline constexpr BYTE kComSetControl = 5;
inline constexpr BYTE kComNotifyLineState = 6;
inline constexpr BYTE kComNotifyModemState = 7;
// The line-state bits that are errors: break 16, framing 8, parity 4,
// overrun 2.
inline constexpr BYTE kLineStateErrors = 0x1E;
inline constexpr BYTE kComFlowSuspend = 8;
inline constexpr BYTE kComFlowResume = 9;
inline constexpr BYTE kComSetLineStateMask = 10;
inline constexpr BYTE kComSetModemStateMask = 11;
inline constexpr BYTE kComPurgeData = 12;
inline constexpr BYTE kComCommands = 13;
inline constexpr BYTE kComServerOffset = 100;  // a server's answer is the code plus this

// IAC SB 44 code value IAC SE, the value's IACs doubled, into out (room for
// 6 + 2 * n); returns its length.
std::size_t ComPortCommand(BYTE code, const BYTE* value, std::size_t n, BYTE* out);
// The same with a value of `size` bytes (1 or 4), most significant first.
std::size_t ComPortNumber(BYTE code, std::uint32_t value, std::size_t size, BYTE* out);

// A server's COM port subnegotiation, read.
struct ComPortAnswer {
  BYTE code = 0;            // the client code it answers (0 to 12)
  std::uint32_t value = 0;  // the number it carries; 0 when it has none
  bool hasValue = false;    // it carried a value of the code's size (extra bytes are ignored)
};
// False when the subnegotiation is not one of the server's codes 100 to 112.
bool ReadComPortAnswer(const TelnetEvent& event, ComPortAnswer* answer);

}  // namespace platform
