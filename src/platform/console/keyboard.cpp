// SPDX-License-Identifier: MIT
// The keyboard services on the console's keyboard: keys, lines, and the
// flush.
//
// The bytes typed come from typed_bytes.h, each with the time it reached
// the console, and are decoded here into keys as they were typed
// (key_decoder.h).  A terminal report is handed out byte by byte, a
// string answer that goes on past what came with its start is followed to
// its end, and so is pasted text to the paste's end marker, byte by byte,
// and a CSI sequence too long to decode at once to its final byte.  What
// came in one run with an answer's end or a paste's end marker follows as
// data too: report bytes after an answer (no text at a prompt), pasted
// text after a paste.  The keyboard is read by one thread at a time (the
// keyboard thread, or a test); this decoding state is kept under the
// buffer's lock all the same.
#include "platform/console/keyboard.h"

#include <unistd.h>

#include <cstddef>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/io.h"
#include "platform/console/key_decoder.h"
#include "platform/console/screen.h"
#include "platform/console/typed_bytes.h"

namespace {

struct Decoding {
  std::size_t reportLeft = 0;              // bytes still to deliver one by one as a report's
  std::size_t pastedLeft = 0;              // pasted bytes still to deliver one by one, as they came
  bool inString = false;                   // within a string answer that went on past its first bytes
  long long stringLastMs = 0;              // when the string answer's last byte so far came
  StringEnd stringEnd = StringEnd::Seven;  // how the string answer ends
  bool inPaste = false;                    // between the paste markers
  long long pasteLastMs = 0;               // when the paste's last byte so far came
  bool pasteEndNext = false;               // the paste's end marker follows its pasted bytes
  bool inSequence = false;                 // within a CSI sequence too long to decode at once
  long long sequenceLastMs = 0;            // when its last byte so far came
  bool inRun = false;                      // after a string answer or a paste's end marker: the rest of its run is data
  bool runPasted = false;                  // that data is pasted text (after a paste), else a report's
  long long runLastMs = 0;                 // when the run's last byte so far came
};
Decoding g_decoding;

// Waits for ever without using the CPU: the keyboard has ended, so a
// waiting read never completes.  The process ends around this thread.
[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

enum class KeyResult { Key, Nothing, Failed };

enum class Step {
  Key,      // a key, or a report's next byte
  Pending,  // the bytes may still become a longer key: look again at *untilMs
  None,     // nothing typed (or, asked for characters only, the next key is none)
};

// What came in one run with a string answer or a paste's end marker, whose
// last byte came at lastMs, is data as well: report bytes after an answer,
// pasted text after a paste.
void StartRun(bool pasted, long long lastMs) {
  g_decoding.inRun = true;
  g_decoding.runPasted = pasted;
  g_decoding.runLastMs = lastMs;
}

void FollowRun(const platform::TypedView& v) {
  bool ended = false;
  const std::size_t n = RunRest(v.arrivedMs, v.len, g_decoding.runLastMs, &ended);
  g_decoding.inRun = !ended;
  if (n == 0) return;
  (g_decoding.runPasted ? g_decoding.pastedLeft : g_decoding.reportLeft) = n;
  g_decoding.runLastMs = v.arrivedMs[n - 1];
}

// The rest of a CSI sequence too long to decode: report bytes, to its final.
void FollowSequence(const platform::TypedView& v) {
  bool ended = false;
  const std::size_t n = SequenceRest(v.bytes, v.arrivedMs, v.len, g_decoding.sequenceLastMs, &ended);
  g_decoding.inSequence = !ended;
  if (n == 0) return;
  g_decoding.reportLeft = n;
  g_decoding.sequenceLastMs = v.arrivedMs[n - 1];
}

// The rest of a string answer: its bytes become report bytes, and once it
// is over the rest of its run too.  False when what is there may still be
// its end (an Esc): look again at *untilMs.
bool FollowString(const platform::TypedLock& lock, const platform::TypedView& v, long long* untilMs) {
  bool ended = false;
  const std::size_t n = StringAnswerRest(v.bytes, v.arrivedMs, v.len, g_decoding.stringLastMs,
                                         platform::TypedClockMs(lock), g_decoding.stringEnd, &ended);
  g_decoding.inString = !ended;
  if (n > 0) {
    g_decoding.reportLeft = n;
    g_decoding.stringLastMs = v.arrivedMs[n - 1];
  }
  // Over without its end (a pause, a key typed), the next byte came apart
  // from it, and the run is over at once.
  if (ended) StartRun(false, g_decoding.stringLastMs);
  if (n > 0 || ended) return true;
  *untilMs = v.arrivedMs[0] + kKeyGraceMs;
  return false;
}

// The pasted text: its bytes are handed out as they came.  False when what
// is there may still be the end marker: look again at *untilMs.
bool FollowPaste(const platform::TypedLock& lock, const platform::TypedView& v, long long* untilMs) {
  bool ended = false;
  const std::size_t n =
      PasteRest(v.bytes, v.arrivedMs, v.len, g_decoding.pasteLastMs, platform::TypedClockMs(lock), &ended);
  g_decoding.inPaste = !ended;
  // The end marker is a report however a slow link split it.
  g_decoding.pasteEndNext = ended && StartsWithPasteEnd(v.bytes + n, v.len - n);
  if (n > 0) {
    g_decoding.pastedLeft = n;
    g_decoding.pasteLastMs = v.arrivedMs[n - 1];
  }
  if (n > 0 || ended) return true;
  *untilMs = v.arrivedMs[v.len - 1] + kPastePauseMs;
  return false;
}

// A report just decoded, whose last byte came at lastMs: what may follow
// it as data (the rest of a string answer or a sequence, pasted text, the
// rest of its run).
void FollowReport(const DecodedKey& key, long long lastMs) {
  g_decoding.inString = key.stringGoesOn;
  g_decoding.stringLastMs = lastMs;
  g_decoding.stringEnd = key.stringEnd;
  g_decoding.inPaste = key.pasteStarts;
  g_decoding.pasteLastMs = lastMs;
  g_decoding.inSequence = key.sequenceGoesOn;
  g_decoding.sequenceLastMs = lastMs;
  if (key.runIsData) StartRun(false, lastMs);
}

// Whether a key record is an extended key, which is not sent.
constexpr bool IsExtended(const DecodedKey& k) { return (k.chChar == 0x00 || k.chChar == 0xE0) && k.chScan != 0; }

// Hands out the first typed byte as it came: a report's or a paste's.
Step TakeByte(const platform::TypedLock& lock, const platform::TypedView& v, bool report, DecodedKey* key,
              long long* readMs) {
  *key = DecodedKey{v.bytes[0], 0, report};
  *readMs = v.readMs[0];
  platform::DropTypedBytes(lock, 1);
  return Step::Key;
}

// Takes the next key, or the next byte of a report or a paste, from what
// has been typed; *readMs is when its first byte was read (MonotonicMs).
// With charactersOnly an extended key is left where it is (Step::None).
// untilMs is on the keyboard's clock.
Step TakeKey(const platform::TypedLock& lock, bool charactersOnly, DecodedKey* key, long long* untilMs,
             long long* readMs) {
  for (;;) {
    const platform::TypedView v = platform::TypedBytes(lock);
    if (v.len == 0) return Step::None;
    if (g_decoding.reportLeft > 0) {
      --g_decoding.reportLeft;
      return TakeByte(lock, v, true, key, readMs);
    }
    if (g_decoding.pastedLeft > 0) {
      --g_decoding.pastedLeft;
      return TakeByte(lock, v, false, key, readMs);
    }
    if (g_decoding.pasteEndNext) {
      g_decoding.pasteEndNext = false;
      g_decoding.reportLeft = kPasteEnd.size();
      StartRun(true, v.arrivedMs[kPasteEnd.size() - 1]);
      continue;
    }
    if (g_decoding.inRun) {
      FollowRun(v);
      continue;
    }
    if (g_decoding.inSequence) {
      FollowSequence(v);
      continue;
    }
    if (g_decoding.inString) {
      if (!FollowString(lock, v, untilMs)) return Step::Pending;
      continue;
    }
    if (g_decoding.inPaste) {
      if (!FollowPaste(lock, v, untilMs)) return Step::Pending;
      continue;
    }
    const std::size_t used = DecodeTypedKey(v.bytes, v.arrivedMs, v.len, platform::TypedClockMs(lock), key);
    if (used == 0) {
      *untilMs = TypedKeyDueMs(v.bytes, v.arrivedMs, v.len);
      return Step::Pending;
    }
    if (key->report) {
      FollowReport(*key, v.arrivedMs[used - 1]);
      g_decoding.reportLeft = used;
      continue;
    }
    if (charactersOnly && IsExtended(*key)) return Step::None;
    *readMs = v.readMs[0];
    platform::DropTypedBytes(lock, used);
    return Step::Key;
  }
}

// Whether a key record is a character byte rather than an extended key.
bool IsCharacter(const DecodedKey& k) {
  if (k.chChar == 0x00) return false;  // extended keys, and NUL
  if (k.chChar == 0xE0 && k.chScan != 0) return false;
  return true;
}

// Takes the next key (or the next byte of a report).  With wait it waits
// for one; without, it returns Nothing unless a key is there now -- having
// first let in what the console already holds, and given an incomplete
// sequence the rest of its grace, so that a look without waiting counts an
// Esc typed before it and never holds one back for a later call.
KeyResult NextKey(bool wait, DecodedKey* key, long long* arrivedMs) {
  platform::TypedLock lock = platform::LockTypedBytes();
  if (!wait) platform::CatchUpTypedBytes(lock);
  for (;;) {
    long long untilMs = -1;
    const Step step = TakeKey(lock, false, key, &untilMs, arrivedMs);
    if (step == Step::Key) {
      // A byte to send keeps the console with this thread, which comes
      // straight back for the next key; a command or an extended key may
      // take the caller elsewhere for long.
      if (!IsCharacter(*key)) platform::LeaveTypedBytes(lock);
      return KeyResult::Key;
    }
    const platform::TypedInput input = platform::TypedInputState(lock);
    if (input == platform::TypedInput::Failed) {
      platform::LeaveTypedBytes(lock);
      return KeyResult::Failed;
    }
    if (step == Step::None && !wait) return KeyResult::Nothing;
    if (step == Step::None && input == platform::TypedInput::Ended) {
      lock.unlock();
      WaitForEver();
    }
    platform::AwaitTypedBytes(lock, untilMs);
  }
}

constexpr bool IsContinuation(UCHAR c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 character a lead byte begins, or 1 for a byte
// that is no lead byte.
constexpr std::size_t Utf8Length(UCHAR c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// How many bytes at the end of buf[0..n) Backspace removes: a whole UTF-8
// character when the bytes there form one, else a single byte.
std::size_t LastCharacterLength(const UCHAR* buf, std::size_t n) {
  std::size_t start = n - 1;
  while (start > 0 && n - start < 4 && IsContinuation(buf[start])) --start;
  const std::size_t length = n - start;
  if (length > 1 && Utf8Length(buf[start]) == length) return length;
  return 1;
}

}  // namespace

USHORT KbdSetStatus(PKBDINFO pkbdinfo, HKBD hkbd) {
  if (pkbdinfo == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  if (pkbdinfo->fsMask != (KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE)) return ERROR_NOT_SUPPORTED;
  return platform::ConsoleEnterRaw() ? 0 : ERROR_WRITE_FAULT;
}

USHORT KbdCharIn(PKBDKEYINFO pkbci, USHORT fWait, HKBD hkbd) {
  if (pkbci == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  *pkbci = KBDKEYINFO{};
  DecodedKey key{};
  long long arrivedMs = 0;
  switch (NextKey(fWait == IO_WAIT, &key, &arrivedMs)) {
    case KeyResult::Key:
      pkbci->chChar = key.chChar;
      pkbci->chScan = key.chScan;  // 0 for a report's or a paste's bytes: they are sent as they came
      pkbci->fbStatus = KBDTRF_FINAL_CHAR_IN;
      pkbci->time = static_cast<ULONG>(arrivedMs);
      return 0;
    case KeyResult::Nothing: return 0;
    case KeyResult::Failed: break;
  }
  return ERROR_READ_FAULT;
}

USHORT KbdStringIn(PCH pch, PSTRINGINBUF psibLength, USHORT fWait, HKBD hkbd) {
  if (pch == nullptr || psibLength == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  const platform::LineInputScope typing;  // the driver's notices wait for the line's end
  auto* line = reinterpret_cast<UCHAR*>(pch);
  const std::size_t limit = psibLength->cb;
  std::size_t count = 0;
  std::size_t refusing = 0;  // continuation bytes of a refused character still to come
  psibLength->cchIn = 0;
  for (;;) {
    DecodedKey key{};
    long long arrivedMs = 0;
    const KeyResult got = NextKey(fWait == IO_WAIT, &key, &arrivedMs);
    if (got != KeyResult::Key) {
      psibLength->cchIn = static_cast<USHORT>(count);
      platform::WatchConsoleMeanwhile();  // the caller acts on the line
      return got == KeyResult::Failed ? ERROR_READ_FAULT : 0;
    }
    if (key.report || !IsCharacter(key)) continue;  // a report is nothing typed
    const UCHAR c = key.chChar;
    if (c == 0x0D || c == 0x0A) break;
    if (c == 0x08 || c == 0x7F) {
      refusing = 0;
      if (count == 0) continue;
      count -= LastCharacterLength(line, count);
      VioWrtTTY("\b \b", 3, 0);  // result not examined: the line is what counts
      continue;
    }
    if (c < 0x20) continue;  // Esc, Tab and the other control keys
    if (IsContinuation(c) && refusing > 0) {
      --refusing;
      continue;
    }
    refusing = 0;
    // A character that does not fit whole is refused whole, so the line
    // never ends in half a UTF-8 character.
    const std::size_t need = IsContinuation(c) ? 1 : Utf8Length(c);
    if (count + need > limit) {
      refusing = need - 1;
      VioWrtTTY("\a", 1, 0);  // the line is full: say so; result not examined
      continue;
    }
    line[count++] = c;
    VioWrtTTY(reinterpret_cast<const char*>(&line[count - 1]), 1, 0);  // echo; result not examined
  }
  psibLength->cchIn = static_cast<USHORT>(count);
  platform::WatchConsoleMeanwhile();  // the caller acts on the line
  return 0;
}

USHORT KbdCharsIn(PCH pch, USHORT cb, PUSHORT pcchIn, ULONG* ptime, HKBD hkbd) {
  if (pch == nullptr || pcchIn == nullptr || ptime == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  *pcchIn = 0;
  const platform::TypedLock lock = platform::LockTypedBytes();
  USHORT count = 0;
  while (count < cb) {
    DecodedKey key{};
    long long untilMs = -1;
    long long arrivedMs = 0;
    if (TakeKey(lock, true, &key, &untilMs, &arrivedMs) != Step::Key) break;
    pch[count++] = static_cast<CHAR>(key.chChar);
    *ptime = static_cast<ULONG>(arrivedMs);
  }
  *pcchIn = count;
  return 0;
}

USHORT KbdFlushBuffer(HKBD hkbd) {
  if (hkbd != 0) return ERROR_INVALID_PARAMETER;
  const platform::TypedLock lock = platform::LockTypedBytes();
  g_decoding = Decoding{};
  return platform::FlushTypedBytes(lock) ? 0 : ERROR_READ_FAULT;
}
