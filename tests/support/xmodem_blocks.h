// SPDX-License-Identifier: MIT
// XModem checksum blocks as a sender puts them on the line, for far ends
// that play the sender from a script.
#pragma once

#include <cstdint>
#include <vector>

namespace vtest::xmodem {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::size_t kDataSize = 128;
inline constexpr std::size_t kFrameSize = 132;  // SOH, number, complement, data, checksum

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kAbortSequence{CAN, CAN, CAN, BS, BS, BS};

// The 128 data bytes of a block whose content tells its origin: the byte at
// i is (seed * 31 + i * 7) mod 256, so blocks with different seeds differ.
inline Bytes BlockData(std::uint8_t seed) {
  Bytes d(kDataSize);
  for (std::size_t i = 0; i < kDataSize; ++i) d[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return d;
}

inline std::uint8_t Checksum(const Bytes& data) {
  unsigned sum = 0;
  for (std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(sum);
}

// SOH, number, 255 - number, the data, the checksum of the data.
inline Bytes Frame(std::uint8_t number, const Bytes& data) {
  Bytes f(kFrameSize);
  f[0] = SOH;
  f[1] = number;
  f[2] = static_cast<std::uint8_t>(255 - number);
  for (std::size_t i = 0; i < kDataSize && i < data.size(); ++i) f[3 + i] = data[i];
  f[kFrameSize - 1] = Checksum(data);
  return f;
}

}  // namespace vtest::xmodem
