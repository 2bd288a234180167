// SPDX-License-Identifier: MIT
// Fuzz target: the command line's port specification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "startup/port_specification.h"

// Hands the input to ParsePortSpec as one C string and aborts if the return code, the text it
// rewrites in place or, after a return of 0, a parsed field breaks its rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char text[256];
  const std::size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = '\0';
  // A zero byte in the input ends the text early, so this can be less than n.
  const std::size_t length = std::strlen(text);

  PortSpec out{};
  const USHORT rc = ParsePortSpec(text, out.deviceName, &out.bitRate, &out.parity, &out.dataBits, &out.stopBits);
  if (rc > 5) std::abort();
  if (std::strlen(text) != length) std::abort();  // upper-casing never changes the length
  // Runs before rc is tested for 0, so refused text must hold no a-z either.
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') std::abort();
  if (rc != 0) return 0;
  const std::size_t nameLength = std::strlen(out.deviceName);
  if (nameLength == 0 || nameLength > 8 || std::strchr(out.deviceName, ':') != nullptr) std::abort();
  switch (out.bitRate) {
    case 300:
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200: break;
    default: std::abort();
  }
  // strchr also matches the terminating NUL, so an unset parity needs its own test.
  if (out.parity == '\0' || std::strchr("NOEMS", out.parity) == nullptr) std::abort();
  if (out.dataBits < 5 || out.dataBits > 8 || (out.stopBits != 1 && out.stopBits != 2)) std::abort();
  return 0;
}
