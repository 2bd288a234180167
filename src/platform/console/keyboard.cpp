// The keyboard services on the console's keyboard: keys, lines, and the
// flush.
//
// Bytes read from the console wait in a small buffer until they make a
// whole key (key_decoder.h).  An Esc, or the start of an escape sequence,
// is resolved once kSequenceGraceMs pass with nothing after it.  The
// keyboard is read by one thread at a time (the keyboard thread, or a
// test), so this state needs no lock.
#include "platform/console/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/io.h"
#include "platform/console/key_decoder.h"
#include "platform/console/screen.h"

namespace {

// How long an incomplete sequence waits for its next byte.  Terminals send
// a key's sequence in one write, so its bytes come together in one read, or
// within a few milliseconds when a slow link splits them; a person does not
// type a second key within this, so Esc and a key typed after it are two
// keys.
constexpr long long kSequenceGraceMs = 20;

bool initialised = false;
bool inputEnded = false;  // end of a keyboard that is no terminal: no key will come
std::array<UCHAR, 256> pending{};
std::size_t pendingLen = 0;
std::size_t reportLeft = 0;  // pending bytes still to deliver one by one as a report's
long long lastByteMs = 0;    // when the newest pending byte arrived

int Fd() { return platform::KeyboardFd(); }

void Initialise() {
  if (initialised) return;
  initialised = true;
  platform::ConsoleEnterRaw();  // changes nothing unless the console is a terminal
}

void Drop(std::size_t n) {
  std::memmove(pending.data(), pending.data() + n, pendingLen - n);
  pendingLen -= n;
}

// A console terminal that has hung up ends the program as the hang-up
// signal does: no key will ever come, and the port must not stay held.
[[noreturn]] void ConsoleHungUp() { platform::EndAsSignal(SIGHUP); }

// Whether the terminal reports a hang-up (a read of 0 bytes is also what a
// cooked terminal gives for Ctrl-D).
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

enum class Fill {
  Got,     // bytes were added, or there is nothing to read just now
  Ended,   // end of input
  Failed,  // the console cannot be read
};

// Reads what the keyboard has, without waiting (the caller has waited).
Fill ReadWaiting() {
  const std::size_t room = pending.size() - pendingLen;
  if (room == 0) return Fill::Got;
  // Known from the start: a terminal that has hung up no longer says it is one.
  const bool terminal = platform::KeyboardIsTerminal();
  for (;;) {
    const ssize_t n = read(Fd(), pending.data() + pendingLen, room);
    if (n > 0) {
      pendingLen += static_cast<std::size_t>(n);
      lastByteMs = platform::MonotonicMs();
      return Fill::Got;
    }
    if (n == 0) {
      if (!terminal) return Fill::Ended;
      if (HungUp(Fd())) ConsoleHungUp();
      return Fill::Got;  // Ctrl-D on a console still cooked: no key
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Got;  // set non-blocking by someone
    if (errno == EIO) {
      if (terminal) ConsoleHungUp();
      return Fill::Ended;
    }
    return Fill::Failed;
  }
}

// Waits for ever without using the CPU: the keyboard has ended, so a
// waiting read never completes.  The process ends around this thread.
[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

enum class KeyResult { Key, Nothing, Failed };

// The first key of the pending bytes, or 0 when they may be the start of a
// longer sequence that is still coming.
std::size_t DecodePending(DecodedKey* key) {
  // A full buffer is resolved as it stands: no sequence is that long.
  const bool atEnd =
      inputEnded || pendingLen == pending.size() || platform::MonotonicMs() - lastByteMs >= kSequenceGraceMs;
  return DecodeKey(pending.data(), pendingLen, atEnd, key);
}

// Takes the next key (or the next byte of a report).  With wait it waits
// for one; without, it returns Nothing unless a key is there now.  Either
// way an incomplete sequence at the end of what has come is given the rest
// of its grace, so that a check without waiting counts an Esc typed before
// it, and never holds one back for a later call.
KeyResult NextKey(bool wait, DecodedKey* key) {
  Initialise();
  for (;;) {
    if (reportLeft > 0) {
      *key = DecodedKey{pending[0], 0, true};
      Drop(1);
      --reportLeft;
      return KeyResult::Key;
    }
    int timeoutMs = wait ? -1 : 0;
    if (pendingLen > 0) {
      const std::size_t used = DecodePending(key);
      if (used > 0 && key->report) {
        reportLeft = used;
        continue;
      }
      if (used > 0) {
        Drop(used);
        return KeyResult::Key;
      }
      const long long left = kSequenceGraceMs - (platform::MonotonicMs() - lastByteMs);
      timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    } else if (inputEnded) {
      if (!wait) return KeyResult::Nothing;
      WaitForEver();
    }

    switch (platform::WaitFor(Fd(), false, timeoutMs)) {
      case platform::WaitResult::TimedOut:
        // With bytes pending the grace is over: they are decoded as they are.
        if (pendingLen == 0 && !wait) return KeyResult::Nothing;
        continue;
      case platform::WaitResult::Ready:
      case platform::WaitResult::Hangup:  // read tells end of input from data
        break;
      case platform::WaitResult::Failed: return KeyResult::Failed;
    }
    switch (ReadWaiting()) {
      case Fill::Got: break;
      case Fill::Ended: inputEnded = true; break;
      case Fill::Failed: return KeyResult::Failed;
    }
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

USHORT KbdSetStatus(PKBDINFO pkbdinfo, HKBD hkbd) {
  if (pkbdinfo == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  if (pkbdinfo->fsMask != (KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE)) return ERROR_NOT_SUPPORTED;
  initialised = true;
  return platform::ConsoleEnterRaw() ? 0 : ERROR_WRITE_FAULT;
}

USHORT KbdCharIn(PKBDKEYINFO pkbci, USHORT fWait, HKBD hkbd) {
  if (pkbci == nullptr || hkbd != 0) return ERROR_INVALID_PARAMETER;
  *pkbci = KBDKEYINFO{};
  DecodedKey key{};
  switch (NextKey(fWait == IO_WAIT, &key)) {
    case KeyResult::Key:
      pkbci->chChar = key.chChar;
      pkbci->chScan = key.chScan;  // 0 for a report's bytes: they are sent as they came
      pkbci->fbStatus = KBDTRF_FINAL_CHAR_IN;
      pkbci->time = static_cast<ULONG>(platform::MonotonicMs());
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
    const KeyResult got = NextKey(fWait == IO_WAIT, &key);
    if (got != KeyResult::Key) {
      psibLength->cchIn = static_cast<USHORT>(count);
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
  return 0;
}

USHORT KbdFlushBuffer(HKBD hkbd) {
  if (hkbd != 0) return ERROR_INVALID_PARAMETER;
  Initialise();
  pendingLen = 0;
  reportLeft = 0;
  if (inputEnded) return 0;
  // A terminal drops its input queue at once; otherwise (a pipe, or a
  // terminal that refuses) read away what is waiting now.
  if (isatty(Fd()) && tcflush(Fd(), TCIFLUSH) == 0) return 0;
  // Bounded, so that a writer that never stops cannot hold the caller here.
  std::array<UCHAR, 4096> scratch{};
  for (int i = 0; i < 256; ++i) {
    if (platform::WaitFor(Fd(), false, 0) == platform::WaitResult::TimedOut) return 0;
    const ssize_t n = read(Fd(), scratch.data(), scratch.size());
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
