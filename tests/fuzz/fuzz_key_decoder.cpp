// Fuzz target: the decoder that turns a terminal's key bytes into key records.
// Every byte must be consumed, in steps of at least one, and a key is either
// an ordinary byte or an extended key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/console/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte splits the input into what has arrived and what is still
  // on its way, so that incomplete sequences are exercised too.
  const std::size_t arrived = 1 + data[0] % (size);
  const UCHAR* bytes = data + 1;
  const std::size_t total = size - 1;
  std::size_t at = 0;
  std::size_t available = arrived - 1 < total ? arrived - 1 : total;
  while (at < total) {
    DecodedKey key{0xAA, 0xAA};
    const bool atEnd = available == total;
    const std::size_t used = DecodeKey(bytes + at, available - at, atEnd, &key);
    if (used == 0) {
      if (atEnd && available > at) std::abort();  // nothing more is coming: must resolve
      available = total;                          // the rest of the sequence arrives
      continue;
    }
    if (used > available - at) std::abort();
    // Only a single byte may come through as itself; a longer sequence is
    // an extended key that is never sent.
    if (used > 1 && !key.report && !((key.chChar == 0x00 || key.chChar == 0xE0) && key.chScan != 0)) std::abort();
    at += used;
    if (available < at) available = at;
  }
  return 0;
}
