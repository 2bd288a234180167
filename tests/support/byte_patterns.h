// SPDX-License-Identifier: MIT
// Test data for the line: byte strings in which a lost, doubled, changed or
// translated byte shows.  The same arguments give the same bytes every run.
#pragma once

#include <cstddef>
#include <string>

namespace vtest {

// Every byte value once, 00h to FFh in order.
std::string AllByteValues();

// n bytes from a Mersenne Twister (std::mt19937) seeded with seed, the low
// byte of each draw.
std::string RandomBytes(std::size_t n, unsigned seed);

// AllByteValues() followed by RandomBytes(n - 256, seed): every value is in
// it whatever the seed (at least 256 bytes long).
std::string RandomBytesWithEveryValue(std::size_t n, unsigned seed);

}  // namespace vtest
