// SPDX-License-Identifier: MIT
#include "platform/serial_driver/line_format.h"

#include <array>

namespace platform {
namespace {

// Translates between the driver's packet codes and termios values by table lookup and bit tests,
// keeping no state. Both directions search the same constant tables, so an added rate is accepted
// and reported alike. The character time is built on the reverse mappings: flags become a format,
// the format a bit count, and the speed a rate.
struct RateEntry {
  USHORT bitsPerSecond;
  speed_t speed;
};

constexpr std::array<RateEntry, 16> kRates{{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
}};

// Indexed by data bits minus 5, in both directions, so the order matters.
constexpr std::array<tcflag_t, 4> kSizeBits{CS5, CS6, CS7, CS8};

}  // namespace

std::optional<tcflag_t> LineFormatToCflag(LineCharacteristics format) {
  // Must come before the subscript below: 4 data bits would index before the table.
  if (format.bDataBits < 5 || format.bDataBits > 8) return std::nullopt;
  tcflag_t bits = kSizeBits[format.bDataBits - 5];
  switch (format.bParity) {
    case PARITY_NONE: break;
    case PARITY_ODD: bits |= PARENB | PARODD; break;
    case PARITY_EVEN: bits |= PARENB; break;
    case PARITY_MARK: bits |= PARENB | CMSPAR | PARODD; break;
    case PARITY_SPACE: bits |= PARENB | CMSPAR; break;
    default: return std::nullopt;
  }
  switch (format.bStopBits) {
    case STOP_BITS_ONE: break;
    case STOP_BITS_TWO: bits |= CSTOPB; break;
    default: return std::nullopt;  // one and a half, or no stop-bit code at all
  }
  return bits;
}

LineCharacteristics LineFormatFromCflag(tcflag_t cflag) {
  LineCharacteristics format{8, PARITY_NONE, STOP_BITS_ONE};
  for (std::size_t i = 0; i < kSizeBits.size(); ++i) {
    // CSIZE is a field of several bits and CS5 is zero on Linux, so the whole field is compared.
    if ((cflag & CSIZE) == kSizeBits[i]) format.bDataBits = static_cast<BYTE>(5 + i);
  }
  // Without PARENB the parity stays none, even if PARODD or CMSPAR is set.
  if (cflag & PARENB) {
    if (cflag & CMSPAR) {
      format.bParity = (cflag & PARODD) ? PARITY_MARK : PARITY_SPACE;
    } else {
      format.bParity = (cflag & PARODD) ? PARITY_ODD : PARITY_EVEN;
    }
  }
  format.bStopBits = (cflag & CSTOPB) ? STOP_BITS_TWO : STOP_BITS_ONE;
  return format;
}

std::optional<speed_t> BitRateToSpeed(USHORT bitsPerSecond) {
  for (const RateEntry& e : kRates) {
    if (e.bitsPerSecond == bitsPerSecond) return e.speed;
  }
  return std::nullopt;
}

std::optional<USHORT> SpeedToBitRate(speed_t speed) {
  for (const RateEntry& e : kRates) {
    if (e.speed == speed) return e.bitsPerSecond;
  }
  return std::nullopt;
}

unsigned CharacterBits(tcflag_t cflag) {
  const LineCharacteristics f = LineFormatFromCflag(cflag);
  return 1u + f.bDataBits + (f.bParity != PARITY_NONE ? 1u : 0u) + (f.bStopBits == STOP_BITS_TWO ? 2u : 1u);
}

unsigned CharacterTimeUs(const termios& t) {
  const auto rate = SpeedToBitRate(cfgetospeed(&t));
  if (!rate) return 0;
  // Adding rate - 1 rounds up: 8N1 at 9600 is 10 bits, 10009599 / 9600 = 1042. At most 12 bits are
  // counted, so 32 bits hold the sum.
  return (CharacterBits(t.c_cflag) * 1000000u + *rate - 1u) / *rate;
}

FlowControl FlowFromControlBlock(BYTE handshake, BYTE flow) {
  FlowControl fc{};
  // Both flow bits are compared, so 11 does not count as hardware flow control.
  fc.hardware = (handshake & 0x08) != 0 || (flow & 0xC0) == 0x80;
  fc.xonOutput = (flow & 0x01) != 0;
  fc.xonInput = (flow & 0x02) != 0;
  return fc;
}

namespace {
LineMode ModeFromBits(unsigned bits) {
  if (bits == 0) return LineMode::Off;
  if (bits == 1) return LineMode::On;
  return LineMode::Unchanged;
}
}  // namespace

LineMode DtrModeFromControlBlock(BYTE handshake) { return ModeFromBits(handshake & 0x03u); }

// 0x40 gives 1, On; 0x80 gives 2, Unchanged.
LineMode RtsModeFromControlBlock(BYTE flow) { return ModeFromBits((flow >> 6) & 0x03u); }

}  // namespace platform
