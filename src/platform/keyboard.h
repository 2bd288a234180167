// The keyboard: keys from the console's byte stream (standard input).
//
// On first use the console, when it is a terminal, is put in raw mode (no
// echo, no canonical input, no signals from keys, no flow control, no CR/NL
// mapping, no output processing); it is restored to exactly its earlier
// settings on every way out of the process.  When standard input is not a
// terminal its bytes are decoded the same way and no mode is changed; at its
// end the waiting services wait for ever without using the CPU.
#pragma once

#include "platform/os2types.h"

struct KBDKEYINFO {
  UCHAR chChar;    // character code; 00h or E0h with chScan for an extended key
  UCHAR chScan;    // PC scan code, 0 when the byte is no ASCII key
  UCHAR fbStatus;  // KBDTRF_FINAL_CHAR_IN when a key was read, else 0
  UCHAR bNlsShift;
  USHORT fsState;
  ULONG time;      // milliseconds, from a monotonic clock
};
using PKBDKEYINFO = KBDKEYINFO*;

struct STRINGINBUF {
  USHORT cb;     // most characters to read
  USHORT cchIn;  // characters read, the ending Enter not counted
};
using PSTRINGINBUF = STRINGINBUF*;

inline constexpr UCHAR KBDTRF_FINAL_CHAR_IN = 0x40;
inline constexpr UCHAR KBDTRF_INTERIM_CHAR_IN = 0x80;

inline constexpr USHORT IO_WAIT = 0;
inline constexpr USHORT IO_NOWAIT = 1;

// Reads one key.  IO_WAIT waits for it; IO_NOWAIT returns at once with
// fbStatus 0 when no complete key is waiting.  Keys are decoded as
// key_decoder.h describes; a lone Esc is delivered once about 50 ms have
// passed with nothing after it.  Returns 0, or nonzero when the console
// cannot be read (the record then holds fbStatus 0).
USHORT KbdCharIn(PKBDKEYINFO pkbci, USHORT fWait, HKBD hkbd);

// Reads one line with echo into pch: printable characters are echoed and
// stored, Backspace (7Fh or 08h) erases the last one on the screen and in
// the buffer, Enter (CR or LF) ends the line and is not counted.  At most
// psibLength->cb characters are taken; further ones are refused.  Other keys
// are ignored.  Sets psibLength->cchIn.  No NUL is stored.
//
// Printable means 20h-7Eh and every byte from 80h up, so UTF-8 text can be
// typed; cb and cchIn count bytes.  Backspace removes a whole UTF-8
// character (one "\b \b" on the screen), and a character whose bytes do
// not all fit is refused whole.  A refused character is not echoed.  The
// Enter is not echoed either.  With IO_NOWAIT the call returns, with the
// characters read so far, as soon as no key is waiting.
USHORT KbdStringIn(PCH pch, PSTRINGINBUF psibLength, USHORT fWait, HKBD hkbd);

// Drops every key typed and not yet read.
USHORT KbdFlushBuffer(HKBD hkbd);
