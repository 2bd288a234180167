// SPDX-License-Identifier: MIT
#include "platform/serial_driver/telnet_protocol.h"

namespace platform {
namespace {

constexpr BYTE kCr = 0x0D;
constexpr BYTE kNul = 0x00;

using State = TelnetParser::State;

TelnetEventKind VerbKind(BYTE verb) {
  switch (verb) {
    case kTelnetWill: return TelnetEventKind::Will;
    case kTelnetWont: return TelnetEventKind::Wont;
    case kTelnetDo: return TelnetEventKind::Do;
    default: return TelnetEventKind::Dont;
  }
}

// The byte after an IAC outside a subnegotiation.  Returns whether a data
// byte (a doubled IAC) is to be put out.
bool AfterIac(TelnetParser& p, BYTE b) {
  switch (b) {
    case kTelnetIac: p.state = State::Data; return true;
    case kTelnetWill:
    case kTelnetWont:
    case kTelnetDo:
    case kTelnetDont:
      p.verb = b;
      p.state = State::Verb;
      return false;
    case kTelnetSb: p.state = State::SubOption; return false;
    default: p.state = State::Data; return false;  // NOP, GA, DM, BRK, a stray SE ...: nothing to do
  }
}

void Append(TelnetEvent& e, BYTE b) {
  if (e.length < e.data.size()) {
    e.data[e.length++] = b;
  } else {
    e.cut = true;
  }
}

// Indexes of the three options the client negotiates; kOther for any other.
constexpr std::size_t kOther = 3;
std::size_t OptionIndex(BYTE option) {
  switch (option) {
    case kOptionBinary: return 0;
    case kOptionSuppressGoAhead: return 1;
    case kOptionComPort: return 2;
    default: return kOther;
  }
}

// Whether the client wants the option on the server's side (BINARY and
// SUPPRESS-GO-AHEAD; the COM port option is the client's alone).
bool WantedFromHim(std::size_t index) { return index == 0 || index == 1; }

std::size_t Command(BYTE verb, BYTE option, BYTE* out) {
  out[0] = kTelnetIac;
  out[1] = verb;
  out[2] = option;
  return 3;
}

// The refusal of an option not wanted, once a connection.
std::size_t RefuseOnce(TelnetOptions& o, BYTE verb, BYTE option, BYTE* out) {
  std::uint64_t& word = o.refused[option / 64];
  const std::uint64_t bit = std::uint64_t{1} << (option % 64);
  if ((word & bit) != 0) return 0;
  word |= bit;
  return Command(verb, option, out);
}

// A request of the server's to turn an option on: side is the side that
// would do it.  Accepted (with an answer unless it answers our own request)
// or refused.
std::size_t RequestOn(TelnetOptions::Side& side, bool wanted, TelnetOptions& o, BYTE accept, BYTE refuse, BYTE option,
                      BYTE* out) {
  if (!wanted) return RefuseOnce(o, refuse, option, out);
  if (side.on) {
    side.asked = false;
    return 0;  // already on: no answer, or the two would loop
  }
  side.on = true;
  if (side.asked) {
    side.asked = false;
    return 0;
  }
  return Command(accept, option, out);
}

// A demand of the server's to turn an option off: acknowledged when it was
// on; a refusal of our own request needs no answer.
std::size_t DemandOff(TelnetOptions::Side& side, BYTE ack, BYTE option, BYTE* out) {
  const bool wasOn = side.on;
  const bool wasAsked = side.asked;
  side.on = false;
  side.asked = false;
  if (wasOn && !wasAsked) return Command(ack, option, out);
  return 0;
}

}  // namespace

std::size_t TelnetParse(TelnetParser& p, const BYTE* in, std::size_t n, bool binaryIn, BYTE* out, std::size_t* outLen,
                        TelnetEvent* event) {
  event->kind = TelnetEventKind::None;
  std::size_t i = 0;
  while (i < n) {
    const BYTE b = in[i++];
    switch (p.state) {
      case State::Cr:
        p.state = State::Data;
        if (b == kNul) break;  // CR NUL is a CR
        [[fallthrough]];
      case State::Data:
        if (b == kTelnetIac) {
          p.state = State::Iac;
        } else {
          out[(*outLen)++] = b;
          if (b == kCr && !binaryIn) p.state = State::Cr;
        }
        break;
      case State::Iac:
        if (AfterIac(p, b)) out[(*outLen)++] = kTelnetIac;
        break;
      case State::Verb:
        p.state = State::Data;
        event->kind = VerbKind(p.verb);
        event->option = b;
        return i;
      case State::SubOption:
        p.pending.option = b;
        p.pending.length = 0;
        p.pending.cut = false;
        p.state = State::SubData;
        break;
      case State::SubData:
        if (b == kTelnetIac) {
          p.state = State::SubIac;
        } else {
          Append(p.pending, b);
        }
        break;
      case State::SubIac:
        if (b == kTelnetIac) {
          Append(p.pending, b);
          p.state = State::SubData;
        } else if (b == kTelnetSe) {
          p.state = State::Data;
          *event = p.pending;
          event->kind = TelnetEventKind::Subnegotiation;
          return i;
        } else {
          // IAC and another command inside a subnegotiation: the server has
          // broken it off; the subnegotiation is dropped and the command
          // taken as it stands.
          if (AfterIac(p, b)) out[(*outLen)++] = kTelnetIac;
        }
        break;
    }
  }
  return i;
}

std::size_t TelnetGreeting(TelnetOptions& o, BYTE* out) {
  std::size_t n = 0;
  for (const BYTE option : {kOptionBinary, kOptionSuppressGoAhead, kOptionComPort}) {
    const std::size_t index = OptionIndex(option);
    if (index == kOther) continue;
    o.us[index].asked = true;
    n += Command(kTelnetWill, option, out + n);
    if (WantedFromHim(index)) {
      o.him[index].asked = true;
      n += Command(kTelnetDo, option, out + n);
    }
  }
  return n;
}

std::size_t TelnetAnswer(TelnetOptions& o, TelnetEventKind kind, BYTE option, BYTE* out) {
  const std::size_t index = OptionIndex(option);
  if (index == kOther) {
    if (kind == TelnetEventKind::Will) return RefuseOnce(o, kTelnetDont, option, out);
    if (kind == TelnetEventKind::Do) return RefuseOnce(o, kTelnetWont, option, out);
    return 0;  // never on: nothing to turn off
  }
  switch (kind) {
    case TelnetEventKind::Will:
      return RequestOn(o.him[index], WantedFromHim(index), o, kTelnetDo, kTelnetDont, option, out);
    case TelnetEventKind::Do:
      if (index == 2) o.comPortRefused = false;
      return RequestOn(o.us[index], true, o, kTelnetWill, kTelnetWont, option, out);
    case TelnetEventKind::Wont: return DemandOff(o.him[index], kTelnetDont, option, out);
    case TelnetEventKind::Dont:
      if (index == 2) o.comPortRefused = true;
      return DemandOff(o.us[index], kTelnetWont, option, out);
    default: return 0;
  }
}

bool TelnetBinaryIn(const TelnetOptions& o) { return o.him[0].on; }
bool TelnetBinaryOut(const TelnetOptions& o) { return o.us[0].on; }
bool TelnetComPortOn(const TelnetOptions& o) { return o.us[2].on; }

std::size_t TelnetEscape(const BYTE* in, std::size_t n, bool binaryOut, BYTE* out) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const BYTE b = in[i];
    out[m++] = b;
    if (b == kTelnetIac) {
      out[m++] = kTelnetIac;
    } else if (b == kCr && !binaryOut) {
      out[m++] = kNul;
    }
  }
  return m;
}

std::size_t ComPortCommand(BYTE code, const BYTE* value, std::size_t n, BYTE* out) {
  std::size_t m = 0;
  out[m++] = kTelnetIac;
  out[m++] = kTelnetSb;
  out[m++] = kOptionComPort;
  out[m++] = code;
  m += TelnetEscape(value, n, true, out + m);
  out[m++] = kTelnetIac;
  out[m++] = kTelnetSe;
  return m;
}

std::size_t ComPortNumber(BYTE code, std::uint32_t value, std::size_t size, BYTE* out) {
  BYTE bytes[4];
  for (std::size_t i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * (size - 1 - i)));
  return ComPortCommand(code, bytes, size < 4 ? size : 4, out);
}

bool ReadComPortAnswer(const TelnetEvent& e, ComPortAnswer* answer) {
  if (e.kind != TelnetEventKind::Subnegotiation || e.option != kOptionComPort || e.length == 0) return false;
  const BYTE code = e.data[0];
  if (code < kComServerOffset || code >= kComServerOffset + kComCommands) return false;
  *answer = ComPortAnswer{};
  answer->code = static_cast<BYTE>(code - kComServerOffset);
  std::size_t size = 1;
  if (answer->code == kComSetBaudRate) size = 4;
  if (answer->code == kComSignature || answer->code == kComFlowSuspend || answer->code == kComFlowResume) size = 0;
  if (size == 0 || e.length < 1 + size) return true;
  for (std::size_t i = 0; i < size; ++i) answer->value = (answer->value << 8) | e.data[1 + i];
  answer->hasValue = true;
  return true;
}

}  // namespace platform
