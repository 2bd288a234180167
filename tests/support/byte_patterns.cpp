// SPDX-License-Identifier: MIT
#include "support/byte_patterns.h"

#include <random>

namespace vtest {

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string RandomBytesWithEveryValue(std::size_t n, unsigned seed) {
  std::string bytes = AllByteValues();
  // The guard keeps the unsigned subtraction from wrapping when n is below 256: n = 300 appends 44
  // random bytes, while n = 10 still returns all 256 values.
  if (n > bytes.size()) bytes += RandomBytes(n - bytes.size(), seed);
  return bytes;
}

}  // namespace vtest
