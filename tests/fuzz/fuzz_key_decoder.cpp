// SPDX-License-Identifier: MIT
// Fuzz target: the decoder that turns a terminal's key bytes into key records.
// Every byte must be consumed, in steps of at least one, and a key is either
// an ordinary byte or an extended key.  The bytes are decoded as they arrive
// (DecodeKey) and as they were typed, with arrival times (DecodeTypedKey,
// StringAnswerRest, PasteRest, SequenceRest and RunRest, driven as the
// keyboard drives them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/console/key_decoder.h"

namespace {

// A key record that is not a single byte must be one that is never sent,
// or a key in the newer forms (ESC [ ... u, ESC [ 27 ; ... ~) that stands
// for one byte.
void CheckKey(const UCHAR* bytes, const DecodedKey& key, std::size_t used) {
  if (used <= 1 || key.report || ((key.chChar == 0x00 || key.chChar == 0xE0) && key.chScan != 0)) return;
  const bool newerForm = used > 3 && bytes[0] == 0x1B && bytes[1] == '[' &&
                         (bytes[used - 1] == 'u' || (bytes[used - 1] == '~' && bytes[2] == '2' && bytes[3] == '7'));
  if (!newerForm) std::abort();
}

void Untimed(const UCHAR* bytes, std::size_t total, std::size_t arrived) {
  std::size_t at = 0;
  std::size_t available = arrived < total ? arrived : total;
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
    CheckKey(bytes + at, key, used);
    at += used;
    if (available < at) available = at;
  }
}

// Byte i arrives at i * step ms; decoding runs once all have come and the
// grace after the last has passed, so every call must make progress.
void Timed(const UCHAR* bytes, std::size_t total, long long step) {
  std::vector<long long> times(total);
  for (std::size_t i = 0; i < total; ++i) times[i] = static_cast<long long>(i) * step;
  const long long now = (total > 0 ? times[total - 1] : 0) + (kStringPauseMs > kPastePauseMs ? kStringPauseMs : kPastePauseMs);
  bool inString = false;
  StringEnd stringEnd = StringEnd::Seven;
  bool inPaste = false;
  bool inSequence = false;
  bool inRun = false;
  long long lastMs = 0;
  std::size_t at = 0;
  while (at < total) {
    const std::size_t len = total - at;
    if (inRun || inSequence) {
      bool ended = false;
      const std::size_t n = inRun ? RunRest(times.data() + at, len, lastMs, &ended)
                                  : SequenceRest(bytes + at, times.data() + at, len, lastMs, &ended);
      if (n > len || (n == 0 && !ended)) std::abort();
      if (n > 0) lastMs = times[at + n - 1];
      if (ended) inRun = inSequence = false;
      at += n;
      continue;
    }
    if (inPaste) {
      bool ended = false;
      const std::size_t n = PasteRest(bytes + at, times.data() + at, len, lastMs, now, &ended);
      if (n > len || (n == 0 && !ended)) std::abort();
      if (n > 0) lastMs = times[at + n - 1];
      inPaste = !ended;
      at += n;
      // The end marker, however it was split, is one report, and what came
      // with it is data.
      if (ended && StartsWithPasteEnd(bytes + at, total - at)) {
        at += kPasteEnd.size();
        inRun = true;
        lastMs = times[at - 1];
      }
      continue;
    }
    if (inString) {
      bool ended = false;
      const std::size_t n = StringAnswerRest(bytes + at, times.data() + at, len, lastMs, now, stringEnd, &ended);
      if (n > len || (n == 0 && !ended)) std::abort();
      if (n > 0) lastMs = times[at + n - 1];
      inString = !ended;
      inRun = ended;
      at += n;
      continue;
    }
    DecodedKey key{0xAA, 0xAA};
    const std::size_t used = DecodeTypedKey(bytes + at, times.data() + at, len, now, &key);
    if (used == 0 || used > len) std::abort();
    CheckKey(bytes + at, key, used);
    if (key.stringGoesOn || key.pasteStarts || key.sequenceGoesOn || key.runIsData) {
      const int follows = key.stringGoesOn + key.pasteStarts + key.sequenceGoesOn + key.runIsData;
      if (!key.report || follows > 1) std::abort();
      inString = key.stringGoesOn;
      stringEnd = key.stringEnd;
      inPaste = key.pasteStarts;
      inSequence = key.sequenceGoesOn;
      inRun = key.runIsData;
      lastMs = times[at + used - 1];
    }
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte splits the input into what has arrived and what is still
  // on its way, so that incomplete sequences are exercised too, and gives
  // the time between bytes typed (some within the grace, some not).
  const UCHAR* bytes = data + 1;
  const std::size_t total = size - 1;
  Untimed(bytes, total, data[0] % size);
  Timed(bytes, total, (data[0] >> 4) * 3);
  return 0;
}
