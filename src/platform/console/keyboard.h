// SPDX-License-Identifier: MIT
// The keyboard: keys from the console's byte stream (standard input when it
// is a terminal, else the controlling terminal, else standard input as it
// is; see console_mode.h).
//
// KbdSetStatus, or else the first use, puts the console, when it is a
// terminal, in raw mode (no echo, no canonical input, no signals from keys,
// no flow control, no CR/NL mapping, no output processing); it is restored
// to exactly its earlier settings on every way out of the process.  When
// the keyboard is not a terminal its bytes are decoded the same way and no
// mode is changed; at its end the waiting services wait for ever without
// using the CPU.  A keyboard terminal that hangs up (a read reports its end
// or EIO) ends the program as SIGHUP does.
//
// From the first key read on, a thread of the layer's own reads the
// console as bytes come (typed_bytes.h), so keys are decoded as they were
// typed, however late they are read: Esc and a key typed after it are two
// keys also when a transfer looks at the keyboard only every ten seconds.
// While a waiting KbdCharIn or KbdStringIn waits, the calling thread reads
// the console itself and that thread sleeps, so that a key wakes one
// thread.  A character handed out by a waiting KbdCharIn leaves the
// console with the caller, which is to send it and come back (a port write
// that has to wait gives the console back by itself); any other key, a
// failure, the end of KbdStringIn and a look without waiting give it back
// to the layer's thread at once.
//
// Terminal reports (key_decoder.h) are not keys: KbdCharIn delivers their
// bytes one by one, unchanged, each with scan code 0, so that the keyboard
// thread sends them on as it sends any character; KbdStringIn drops them.
// A string answer of any length passes whole, whatever it holds.  Pasted
// text (between the paste markers) comes the same way, byte by byte with
// scan code 0: an Esc and a letter in it are two characters, never an Alt
// key; KbdStringIn takes its printable bytes as typed.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

struct KBDKEYINFO {
  UCHAR chChar;    // character code; 00h or E0h with chScan for an extended key
  UCHAR chScan;    // PC scan code, 0 when the byte is no ASCII key
  UCHAR fbStatus;  // KBDTRF_FINAL_CHAR_IN when a key was read, else 0
  UCHAR bNlsShift;
  USHORT fsState;
  ULONG time;  // when the key's first byte was read from the console: milliseconds, monotonic clock
};
using PKBDKEYINFO = KBDKEYINFO*;

struct STRINGINBUF {
  USHORT cb;     // most characters to read
  USHORT cchIn;  // characters read, the ending Enter not counted
};
using PSTRINGINBUF = STRINGINBUF*;

inline constexpr UCHAR KBDTRF_FINAL_CHAR_IN = 0x40;
inline constexpr UCHAR KBDTRF_INTERIM_CHAR_IN = 0x80;

// The keyboard's mode.  Only fsMask is used.
struct KBDINFO {
  USHORT cb;
  USHORT fsMask;
  USHORT chTurnAround;
  USHORT fsInterim;
  USHORT fsState;
};
using PKBDINFO = KBDINFO*;

inline constexpr USHORT KEYBOARD_ECHO_OFF = 0x0002;
inline constexpr USHORT KEYBOARD_BINARY_MODE = 0x0004;

inline constexpr USHORT IO_WAIT = 0;
inline constexpr USHORT IO_NOWAIT = 1;

// Puts the keyboard in binary mode with echo off (fsMask holds both), which
// is the console's raw mode above; start-up calls it before anything can
// arrive or be typed.  Returns 0, ERROR_NOT_SUPPORTED for any other mode,
// or ERROR_WRITE_FAULT when a terminal refused (keys then stay
// line-buffered).
USHORT KbdSetStatus(PKBDINFO pkbdinfo, HKBD hkbd);

// Reads one key.  IO_WAIT waits for it; IO_NOWAIT returns at once with
// fbStatus 0 when no key is waiting.  Keys are decoded as key_decoder.h
// describes.  Bytes that reached the console within a grace of 20 ms of
// each other can form one key: Esc and x in one write are Alt-X, typed one
// after the other they are Esc, then x.  Bytes that waited in the console
// while the program was not reading it (its buffer full, or its threads
// busy) count as come together with the bytes before them: a wait of the
// program's own never parts them, nor ends an answer, a paste or a run
// (typed_bytes.h, the keyboard's clock).  An Esc, or the start of a
// sequence, is resolved once its grace has passed with nothing after it;
// IO_NOWAIT first lets in the bytes the console holds, then waits out what
// is left of that grace (at most 20 ms each), so that a key typed before
// the call counts and an Esc is never held back for a later call.  Returns
// 0, or nonzero when the console cannot be read (the record then holds
// fbStatus 0).
USHORT KbdCharIn(PKBDKEYINFO pkbci, USHORT fWait, HKBD hkbd);

// Takes, without waiting, the keys that are there now and go out as the
// byte they are: every key but an extended one (chChar 00h or E0h with a
// nonzero scan code), and the bytes of reports and pastes.  Stores at most
// cb of them in pch and their count in *pcchIn; stops before the first
// extended key and before bytes that may still grow into a longer key,
// which are left for KbdCharIn.  *ptime is set, when a key was taken, to
// the time of the last one as KbdCharIn's time.  Returns 0.
USHORT KbdCharsIn(PCH pch, USHORT cb, PUSHORT pcchIn, ULONG* ptime, HKBD hkbd);

// Reads one line with echo into pch: printable characters are echoed and
// stored, Backspace (7Fh or 08h) erases the last one on the screen and in
// the buffer, Enter (CR or LF) ends the line and is not counted.  At most
// psibLength->cb characters are taken; further ones are refused.  Other keys
// are ignored.  Sets psibLength->cchIn.  No NUL is stored.
//
// Printable means 20h-7Eh and every byte from 80h up, so UTF-8 text can be
// typed; cb and cchIn count bytes.  Backspace removes a whole UTF-8
// character (one "\b \b" on the screen), and a character whose bytes do
// not all fit is refused whole.  A refused character is not echoed; the
// bell (BEL to the screen) sounds for it instead.  The
// Enter is not echoed either.  With IO_NOWAIT the call returns, with the
// characters read so far, as soon as no key is waiting.
USHORT KbdStringIn(PCH pch, PSTRINGINBUF psibLength, USHORT fWait, HKBD hkbd);

// Drops every key typed and not yet read: those the keyboard has taken in
// and those the console still holds.
USHORT KbdFlushBuffer(HKBD hkbd);
