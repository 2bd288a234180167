// The keyboard services on standard input: keys, lines, and the flush.
//
// Bytes read from the console wait in a small buffer until they make a
// whole key (key_decoder.h).  An Esc, or the start of an escape sequence,
// is resolved once about 50 ms pass with nothing after it.  The keyboard is
// read by one thread at a time (the keyboard thread, or a test), so this
// state needs no lock.
#include "platform/keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/console_mode.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/key_decoder.h"
#include "platform/screen.h"

namespace {

constexpr int kConsoleFd = 0;

// How long an incomplete sequence waits for its next byte.  Terminals send
// a key's sequence in one write, so its bytes come together; a person does
// not type a second key within this.
constexpr long long kSequencePauseMs = 50;

bool initialised = false;
bool inputEnded = false;  // end of file on standard input: no key will come
std::array<UCHAR, 256> pending{};
std::size_t pendingLen = 0;
long long lastByteMs = 0;  // when the newest pending byte arrived

void Initialise() {
  if (initialised) return;
  initialised = true;
  platform::ConsoleEnterRaw();  // changes nothing unless stdin is a terminal
}

void Drop(std::size_t n) {
  std::memmove(pending.data(), pending.data() + n, pendingLen - n);
  pendingLen -= n;
}

enum class Fill {
  Got,      // bytes were added, or there is nothing to read just now
  Ended,    // end of input
  Failed,   // the console cannot be read
};

// Reads what standard input has, without waiting (the caller has waited).
Fill ReadWaiting() {
  const std::size_t room = pending.size() - pendingLen;
  if (room == 0) return Fill::Got;
  for (;;) {
    const ssize_t n = read(kConsoleFd, pending.data() + pendingLen, room);
    if (n > 0) {
      pendingLen += static_cast<std::size_t>(n);
      lastByteMs = platform::MonotonicMs();
      return Fill::Got;
    }
    if (n == 0) return Fill::Ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Got;  // stdin set non-blocking by someone
    if (errno == EIO) return Fill::Ended;  // a terminal that has hung up
    return Fill::Failed;
  }
}

// Waits for ever without using the CPU: the keyboard has ended, so a
// waiting read never completes.  The process ends around this thread.
[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

enum class KeyResult { Key, Nothing, Failed };

// Takes the next key.  With wait it waits for one; without, it returns
// Nothing unless a whole key is there now (a pending Esc becomes a key
// only after the pause).
KeyResult NextKey(bool wait, DecodedKey* key) {
  Initialise();
  for (;;) {
    const long long now = platform::MonotonicMs();
    const long long quiet = now - lastByteMs;
    int timeoutMs = -1;
    if (pendingLen > 0) {
      // A full buffer is resolved as it stands: no sequence is that long.
      const bool atEnd = inputEnded || quiet >= kSequencePauseMs || pendingLen == pending.size();
      const std::size_t used = DecodeKey(pending.data(), pendingLen, atEnd, key);
      if (used > 0) {
        Drop(used);
        return KeyResult::Key;
      }
      timeoutMs = static_cast<int>(kSequencePauseMs - quiet);
    } else if (inputEnded) {
      if (!wait) return KeyResult::Nothing;
      WaitForEver();
    }
    if (!wait) timeoutMs = 0;

    switch (platform::WaitFor(kConsoleFd, false, timeoutMs)) {
      case platform::WaitResult::TimedOut:
        if (!wait) {
          // One more look with the clock as it is now: the pause may have
          // ended while nothing came.
          if (pendingLen > 0 && platform::MonotonicMs() - lastByteMs >= kSequencePauseMs) continue;
          return KeyResult::Nothing;
        }
        continue;
      case platform::WaitResult::Ready:
      case platform::WaitResult::Hangup:  // read tells end of input from data
        break;
      case platform::WaitResult::Failed:
        return KeyResult::Failed;
    }
    switch (ReadWaiting()) {
      case Fill::Got:
        break;
      case Fill::Ended:
        inputEnded = true;
        break;
      case Fill::Failed:
        return KeyResult::Failed;
    }
    if (!wait && pendingLen > 0) {
      // Decode what came; a key still incomplete waits for a later call.
      const bool atEnd = inputEnded || platform::MonotonicMs() - lastByteMs >= kSequencePauseMs ||
                         pendingLen == pending.size();
      const std::size_t used = DecodeKey(pending.data(), pendingLen, atEnd, key);
      if (used == 0) return KeyResult::Nothing;
      Drop(used);
      return KeyResult::Key;
    }
    if (!wait) return KeyResult::Nothing;
  }
}

// Whether a key record is a character byte rather than an extended key.
bool IsCharacter(const DecodedKey& k) {
  if (k.chChar == 0x00) return false;  // extended keys, and NUL
  if (k.chChar == 0xE0 && k.chScan != 0) return false;
  return true;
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

USHORT KbdCharIn(PKBDKEYINFO pkbci, USHORT fWait, HKBD hkbd) {
  if (pkbci == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  *pkbci = KBDKEYINFO{};
  DecodedKey key{};
  switch (NextKey(fWait == IO_WAIT, &key)) {
    case KeyResult::Key:
      pkbci->chChar = key.chChar;
      pkbci->chScan = key.chScan;
      pkbci->fbStatus = KBDTRF_FINAL_CHAR_IN;
      pkbci->time = static_cast<ULONG>(platform::MonotonicMs());
      return 0;
    case KeyResult::Nothing:
      return 0;
    case KeyResult::Failed:
      break;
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
    const KeyResult got = NextKey(fWait == IO_WAIT, &key);
    if (got != KeyResult::Key) {
      psibLength->cchIn = static_cast<USHORT>(count);
      return got == KeyResult::Failed ? ERROR_READ_FAULT : 0;
    }
    if (!IsCharacter(key)) continue;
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
      continue;
    }
    line[count++] = c;
    VioWrtTTY(reinterpret_cast<const char*>(&line[count - 1]), 1, 0);  // echo; result not examined
  }
  psibLength->cchIn = static_cast<USHORT>(count);
  return 0;
}

USHORT KbdFlushBuffer(HKBD hkbd) {
  if (hkbd != 0) return ERROR_INVALID_PARAMETER;
  Initialise();
  pendingLen = 0;
  if (inputEnded) return 0;
  // A terminal drops its input queue at once; otherwise (a pipe, or a
  // terminal that refuses) read away what is waiting now.
  if (isatty(kConsoleFd) && tcflush(kConsoleFd, TCIFLUSH) == 0) return 0;
  // Bounded, so that a writer that never stops cannot hold the caller here.
  std::array<UCHAR, 4096> scratch{};
  for (int i = 0; i < 256; ++i) {
    if (platform::WaitFor(kConsoleFd, false, 0) == platform::WaitResult::TimedOut) return 0;
    const ssize_t n = read(kConsoleFd, scratch.data(), scratch.size());
    if (n > 0) continue;
    if (n == 0 || errno == EIO) {
      inputEnded = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return ERROR_READ_FAULT;
  }
  return 0;
}
