// SPDX-License-Identifier: MIT
// Turns the bytes a terminal sends for keys into key records.
//
//   - an ordinary byte: chChar the byte, chScan its PC scan code where the
//     byte is an ASCII key, else 0 (so UTF-8 bytes come through with scan 0);
//   - Esc followed at once by a letter or digit (Alt+key as terminals send
//     it): chChar 00h and the key's PC scan code (Alt-X 2Dh, Alt-A 1Eh,
//     Alt-F 21h, Alt-R 13h; Alt-1..Alt-0 78h..81h);
//   - Esc with nothing after it: 1Bh, scan 01h;
//   - cursor and editing keys (CSI and SS3 sequences of xterm, VT220 and the
//     Linux console): chChar E0h with Up 48h, Down 50h, Left 4Bh, Right 4Dh,
//     Home 47h, End 4Fh, PgUp 49h, PgDn 51h, Ins 52h, Del 53h;
//   - F1-F10: chChar 00h with 3Bh-44h; F11, F12: 00h with 85h, 86h;
//   - any other escape sequence is consumed whole and delivered as one
//     extended key, chChar 00h with KEY_SCAN_UNKNOWN;
//   - a terminal report is no key: it is marked `report`, and its bytes
//     are meant to go to the remote side unchanged.  Reports are the
//     answers a remote program asks the terminal for and the events it
//     turns on: cursor position (ESC [ r ; c R, also ESC [ ? r ; c R),
//     status (ESC [ ... n), device attributes (ESC [ ? ... c, ESC [ > ... c,
//     ESC [ = ... c), window reports (ESC [ ... t), terminal parameters
//     (ESC [ ... x), mode reports (ESC [ ... $ y), keyboard-protocol flags
//     (ESC [ ? ... u), bracketed-paste markers (ESC [ 200 ~, ESC [ 201 ~),
//     focus in and out (ESC [ I, ESC [ O), mouse reports (ESC [ M and three
//     bytes; ESC [ < ... M or m; ESC [ b ; x ; y M), and the string answers
//     to colour, title, clipboard, capability and graphics queries (ESC ]
//     ..., ESC P ..., ESC _ ..., ESC ^ ..., ESC X ..., ended by BEL or
//     ESC \).  A terminal set to send its controls as C1 bytes sends the
//     same answers with 9Dh, 90h, 9Fh, 9Eh, 98h for the string openers and
//     9Bh for CSI, bare or in UTF-8 (C2 9D ...), the strings ended by ST in
//     the same form (9Ch, C2 9C) as well; a CSI report in that form is one
//     too.  ESC [ 1 ; m R is a cursor report,
//     not a modified F3: the report at row 1 is what editors ask for at
//     start-up.
//
// A string answer is data for the remote side, never keys: once a byte has
// come with its opener it runs to its BEL, ESC \ or ST, whatever it
// holds (an Esc and a letter, Enter), so that remote-chosen bytes that a
// terminal copies into an answer cannot act as commands.  Nor can they
// behind an end they put in the answer themselves: what came in one run
// with an answer after its end (runIsData, RunRest) is data as well, and
// so is what came with a paste's end marker.  The opener alone is what it
// is without an answer: ESC X Alt-X, 9Dh a byte typed.  One that is still
// going on after kMaxString bytes, or when nothing more has come with it,
// is delivered so far with stringGoesOn set, and StringAnswerRest finds
// where the rest of it ends, so the whole answer passes as one report.
//
// A paste is data too.  The start marker ESC [ 200 ~ is a report with
// pasteStarts set; PasteRest then finds how much that follows is pasted
// text, up to the end marker ESC [ 201 ~ (itself a report again) or the
// first pause of kPastePauseMs when the end marker never comes.  The
// keyboard hands pasted bytes out as they came, so an Esc and a letter in
// pasted text are sent, not taken for an Alt key.
//
// The newer key forms: xterm's modifyOtherKeys (ESC [ 27 ; mod ; key ~)
// and the kitty keyboard protocol (ESC [ key ; mod u, with ':' parts) are
// the keys they stand for: a key with no modifier, or Shift, is its
// character; Ctrl and a key with a control byte (@, letters, [ \ ] ^ _,
// Space, ?) that byte; Alt and a key Esc would make an Alt key, that Alt
// key (Alt-X 00h 2Dh); anything else, and a kitty key release, is an
// unknown extended key.  Ctrl leaves a key that is a control byte already
// (Enter, Tab, Backspace, Esc) as it is; Caps Lock makes a letter upper
// case, with Shift lower case.  kitty's keypad codes are the digit or sign
// (Enter CR) their key types, its navigation keys the PC keypad's extended
// keys (00h with 4Bh Left ... 53h Del, 4Ch the middle key).

// Keys as they were typed.  DecodeKey sees only bytes; DecodeTypedKey is
// given when each byte arrived, and a byte that came kKeyGraceMs or more
// after the one before it begins a new key: Esc and x in one write are
// Alt-X, Esc and x typed one after the other are Esc, then x, however late
// the two are decoded.  Terminals send a key's sequence in one write, so its
// bytes come together, or within a few milliseconds when a slow link splits
// them; a person does not type a second key within the grace.
//
// Details: control bytes carry their letter's scan code (Backspace 08h and
// 7Fh 0Eh, Tab 0Fh, Enter 0Dh 1Ch, Esc 01h), except NUL, which has scan 0 so
// that it is sent like any character.  Esc before punctuation, Enter, Tab
// or Backspace is that Alt key too (PC scan codes; Alt-- 82h, Alt-= 83h,
// Alt-Tab A5h); Esc before another control byte, Esc, or a byte from 80h up
// is a lone Esc and the byte is a key of its own.  Modifiers in xterm's
// ESC [ 1;5A and ESC [ 3;5~ forms and rxvt's ^ $ @ endings are ignored;
// ESC [ Z is Shift-Tab (00h 0Fh).  A CSI sequence with no final byte
// within 128 bytes is longer than any key: it is a report (sequenceGoesOn),
// and SequenceRest follows it to its final byte, so that it goes to the
// remote side whole.  Any other such sequence (ESC O ...) is cut there and
// delivered as one unknown key.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>
#include <string_view>

#include "platform/base/os2types.h"

inline constexpr UCHAR KEY_SCAN_UNKNOWN = 0xFF;

inline constexpr long long kKeyGraceMs = 20;
// The most bytes of a string answer decoded at once; the rest follows.
inline constexpr std::size_t kMaxString = 200;
// The most bytes that DecodeKey ever looks at: any more resolve the same.
inline constexpr std::size_t kMaxKeyBytes = 256;
// A pause this long ends a string answer that went on past its first bytes
// and never came to its end: what is typed after it is keys again.
inline constexpr long long kStringPauseMs = 500;
// How long the rest of a CSI sequence cut after its parameters (ESC [ 2)
// is waited for: no key ends so, only a slow link cuts one there.
inline constexpr long long kCutSequenceMs = 500;
// A pause this long ends a paste whose end marker never came.
inline constexpr long long kPastePauseMs = 500;

// What ends a string answer besides BEL and ESC \: nothing else for one
// opened by Esc; ST as the C1 control 9Ch for one opened by a bare C1
// control; ST in UTF-8, C2 9C, for one opened by a C1 control in UTF-8.
enum class StringEnd : UCHAR { Seven, EightBit, Utf8 };

// The paste end marker.
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

struct DecodedKey {
  UCHAR chChar;
  UCHAR chScan;
  bool report = false;                     // the bytes taken are a terminal report, not a key
  bool stringGoesOn = false;               // a string answer whose rest is still to come (StringAnswerRest)
  bool pasteStarts = false;                // the paste start marker: pasted text follows (PasteRest)
  StringEnd stringEnd = StringEnd::Seven;  // with stringGoesOn: how its rest ends
  bool runIsData = false;                  // a string answer that ended: what came with it is data too (RunRest)
  bool sequenceGoesOn = false;  // a CSI sequence too long to decode, whose rest is still to come (SequenceRest)
};

// Decodes the first key of buf[0..len).  Returns how many bytes it took (at
// least 1) and fills *key; or returns 0 when the bytes may be the start of a
// longer sequence and more may still come.  With atEnd true (nothing more
// is coming soon) it never returns 0 for len > 0: what is there is resolved
// (a lone Esc, Alt+key, or an unknown sequence).  For a report chChar and
// chScan are 0 and report is true.
std::size_t DecodeKey(const UCHAR* buf, std::size_t len, bool atEnd, DecodedKey* key);

// Decodes the first key of buf[0..len) as it was typed: byte i arrived at
// arrivedMs[i] (milliseconds on a monotonic clock, not decreasing), and it
// is nowMs now.  Only the bytes that came together with the first (each
// within kKeyGraceMs of the one before) can form its key; they are
// resolved as they stand once the grace after the last of them has passed
// or a later byte has come.  ESC [ and parameter bytes with nothing more
// within the grace are a sequence a slow link cut: the bytes that continue
// it (parameters, intermediates, its final) are part of it when each comes
// within kCutSequenceMs of the one before.  Returns as DecodeKey: 0 while
// the key may still grow, which it can until TypedKeyDueMs.
std::size_t DecodeTypedKey(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long nowMs,
                           DecodedKey* key);

// When the key DecodeTypedKey waits for is resolved as it stands if
// nothing more comes.
long long TypedKeyDueMs(const UCHAR* buf, const long long* arrivedMs, std::size_t len);

// The rest of a string answer after a report with stringGoesOn: how many of
// buf[0..len) (arrival times as above) still belong to it, kind being the
// report's stringEnd.  *ended tells whether the answer is over after them:
// its end (BEL, ESC \, or the ST of kind) was among them,
// or what follows is no part of it (a byte that came kStringPauseMs or
// more after the one before, lastMs being when the answer's previous byte
// came, or an Esc or a control byte that came kKeyGraceMs or more after
// it: a key typed).  An Esc or control byte that came with the answer is
// its data.  Returns 0 with *ended false when the bytes are an Esc (or
// C2) that may be the start of a two-byte end (until kKeyGraceMs after
// it), or when there are none.
std::size_t StringAnswerRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs,
                             long long nowMs, StringEnd kind, bool* ended);

// The pasted text after a paste start marker (pasteStarts): how many of
// buf[0..len) are pasted bytes, each to be sent as it came.  *ended tells
// whether the paste is over after them: the end marker ESC [ 201 ~ comes
// next (not counted: it is decoded as the report it is), or the next byte
// came kPastePauseMs or more after the one before (lastMs as above).
// Stops short, with *ended false, before the first bytes of the end
// marker while the rest of it may still come, however late, until
// kPastePauseMs after the last byte; then the paste is over with them.
// When it ended at the marker, the marker is the paste's last report, in
// however many runs it came (StartsWithPasteEnd).
std::size_t PasteRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs, long long nowMs,
                      bool* ended);

// The rest of a CSI sequence too long to decode after a report with
// sequenceGoesOn: how many of buf[0..len) still belong to it, its
// parameter and intermediate bytes and its final byte, each come within
// kCutSequenceMs of the one before (lastMs: when the sequence's previous
// byte came).  *ended tells whether the sequence is over after them: its
// final byte was among them, or the next byte is no part of it (another
// byte, or one that came later).
std::size_t SequenceRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs, bool* ended);

// The bytes that came in one run with a string answer (a report with
// runIsData, or one StringAnswerRest followed to its end) or with a paste's
// end marker: how many of buf[0..len) came each within kKeyGraceMs of the
// one before, lastMs being when the answer's or the marker's last byte
// came.  They are data for the remote side as well, sent as they came and
// never keys: a remote side whose bytes a terminal copies into an answer
// (or a paste that holds its own end marker) could otherwise end the
// answer itself and put commands behind it.  *ended tells that the next
// byte came later than that: the run is over and what follows is keys.  A
// key typed within the grace after such an answer goes out with it.
std::size_t RunRest(const long long* arrivedMs, std::size_t len, long long lastMs, bool* ended);

// Whether buf[0..len) begins with the paste end marker.
bool StartsWithPasteEnd(const UCHAR* buf, std::size_t len);
