// SPDX-License-Identifier: MIT
// Decoding of the byte stream a terminal sends for keys into PC key records.
//
// A pure function over a buffer: no state, no system calls, so the keyboard
// service and a fuzz target can both drive it.
#include "platform/console/key_decoder.h"

#include <array>
#include <string_view>

namespace {

constexpr UCHAR kEsc = 0x1B;
constexpr UCHAR kExtended = 0xE0;  // chChar of the cursor and editing keys
constexpr UCHAR kSt = 0x9C;        // ST, the string terminator, as a C1 control
constexpr UCHAR kC1Lead = 0xC2;    // the first byte of a C1 control in UTF-8

// An escape sequence longer than this without its final byte is given up
// and consumed as one unknown key.  Keys are far shorter (the longest
// common one, xterm's modifyOtherKeys form, is 9 bytes), but a terminal's
// answers are not: xterm's device attributes as a VT420 are 35 bytes.
constexpr std::size_t kMaxSequence = 128;

// PC scan codes of the US layout for each 7-bit byte.  Control bytes carry
// the scan code of their letter, except the keys that have one of their own
// (Backspace, Tab, Enter, Esc).  NUL has none: a key with chChar 00h and a
// nonzero scan code would be an extended key, and NUL (Ctrl-Space) is meant
// to be sent.
constexpr std::array<UCHAR, 128> MakeScanTable() {
  std::array<UCHAR, 128> t{};
  constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::array<UCHAR, 26> kLetterScan = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (std::size_t i = 0; i < 26; ++i) {
    const auto lower = static_cast<std::size_t>(kLetters[i]);
    t[lower] = kLetterScan[i];
    t[lower - 0x20] = kLetterScan[i];  // upper case
    t[lower - 0x60] = kLetterScan[i];  // Ctrl-letter
  }
  // Digits and their shifted symbols on the top row.
  constexpr const char* kDigits = "1234567890";
  constexpr const char* kShifted = "!@#$%^&*()";
  for (std::size_t i = 0; i < 10; ++i) {
    t[static_cast<std::size_t>(kDigits[i])] = static_cast<UCHAR>(0x02 + i);
    t[static_cast<std::size_t>(kShifted[i])] = static_cast<UCHAR>(0x02 + i);
  }
  struct Punct {
    char plain, shift;
    UCHAR scan;
  };
  constexpr std::array<Punct, 11> kPunct = {{{'-', '_', 0x0C},
                                             {'=', '+', 0x0D},
                                             {'[', '{', 0x1A},
                                             {']', '}', 0x1B},
                                             {';', ':', 0x27},
                                             {'\'', '"', 0x28},
                                             {'`', '~', 0x29},
                                             {'\\', '|', 0x2B},
                                             {',', '<', 0x33},
                                             {'.', '>', 0x34},
                                             {'/', '?', 0x35}}};
  for (const Punct& p : kPunct) {
    t[static_cast<std::size_t>(p.plain)] = p.scan;
    t[static_cast<std::size_t>(p.shift)] = p.scan;
  }
  t[' '] = 0x39;
  t[0x00] = 0x00;  // Ctrl-@ / Ctrl-Space: see above
  t[0x08] = 0x0E;  // Backspace (Ctrl-H)
  t[0x7F] = 0x0E;  // Backspace as most terminals send it
  t[0x09] = 0x0F;  // Tab
  t[0x0D] = 0x1C;  // Enter
  t[0x1B] = 0x01;  // Esc
  t[0x1C] = 0x2B;  // Ctrl-backslash
  t[0x1D] = 0x1B;  // Ctrl-]
  t[0x1E] = 0x07;  // Ctrl-^ (Ctrl-6)
  t[0x1F] = 0x0C;  // Ctrl-_ (Ctrl-minus)
  return t;
}

constexpr std::array<UCHAR, 128> kScan = MakeScanTable();

// Scan codes of the keys an Esc prefix turns into Alt keys, where they
// differ from the plain key's: the top-row digits and - = have Alt codes of
// their own, and Alt-Tab has one too.
constexpr UCHAR AltScan(UCHAR c) {
  if (c >= '1' && c <= '9') return static_cast<UCHAR>(0x78 + (c - '1'));
  if (c == '0') return 0x81;
  if (c == '-' || c == '_') return 0x82;
  if (c == '=' || c == '+') return 0x83;
  if (c == 0x09) return 0xA5;
  return kScan[c];
}

// Whether Esc followed by c is Alt+key: letters, digits, punctuation, and
// Alt-Enter, Alt-Backspace and Alt-Tab.
constexpr bool IsAltable(UCHAR c) {
  if (c > 0x20 && c < 0x7F) return true;
  return c == 0x0D || c == 0x08 || c == 0x7F || c == 0x09;
}

constexpr UCHAR kScanF1 = 0x3B;
constexpr UCHAR kScanF11 = 0x85;
constexpr UCHAR kScanF12 = 0x86;

// Function key n (1-12) as a key record.
constexpr DecodedKey FunctionKey(int n) {
  if (n == 11) return {0x00, kScanF11};
  if (n == 12) return {0x00, kScanF12};
  return {0x00, static_cast<UCHAR>(kScanF1 + n - 1)};
}

constexpr DecodedKey kUnknown{0x00, KEY_SCAN_UNKNOWN};
constexpr DecodedKey kReport{0x00, 0x00, true};
constexpr DecodedKey kStringGoesOn{0x00, 0x00, true, true};
constexpr DecodedKey kStringEnded{0x00, 0x00, true, false, false, StringEnd::Seven, true};
constexpr DecodedKey kSequenceGoesOn{0x00, 0x00, true, false, false, StringEnd::Seven, false, true};

// The key of a cursor-style final byte (used by both CSI and SS3 forms),
// or kUnknown.  Lower-case a-d are rxvt's shifted (CSI) and control (SS3)
// arrows; their modifier is ignored like any other.
constexpr DecodedKey CursorFinal(UCHAR f) {
  switch (f) {
    case 'A':
    case 'a': return {kExtended, 0x48};  // Up
    case 'B':
    case 'b': return {kExtended, 0x50};  // Down
    case 'C':
    case 'c': return {kExtended, 0x4D};  // Right
    case 'D':
    case 'd': return {kExtended, 0x4B};  // Left
    case 'H': return {kExtended, 0x47};  // Home
    case 'F': return {kExtended, 0x4F};  // End
    case 'P': return FunctionKey(1);
    case 'Q': return FunctionKey(2);
    case 'R': return FunctionKey(3);
    case 'S': return FunctionKey(4);
    default: return kUnknown;
  }
}

// ESC [ n ~ (and rxvt's ESC [ n ^, n $, n @ with a modifier).
constexpr DecodedKey TildeKey(int n) {
  switch (n) {
    case 1:
    case 7: return {kExtended, 0x47};  // Home (VT220 Find, Linux console; rxvt)
    case 2: return {kExtended, 0x52};  // Ins
    case 3: return {kExtended, 0x53};  // Del
    case 4:
    case 8: return {kExtended, 0x4F};  // End (VT220 Select, Linux console; rxvt)
    case 5: return {kExtended, 0x49};  // PgUp
    case 6: return {kExtended, 0x51};  // PgDn
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return FunctionKey(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return FunctionKey(n - 11);
    case 23: return FunctionKey(11);
    case 24: return FunctionKey(12);
    default: return kUnknown;
  }
}

constexpr bool IsParameter(UCHAR c) { return c >= 0x30 && c <= 0x3F; }
constexpr bool IsIntermediate(UCHAR c) { return c >= 0x20 && c <= 0x2F; }
constexpr bool IsFinal(UCHAR c) { return c >= 0x40 && c <= 0x7E; }

// The parameters of a key sequence: the first number, and whether they are
// only digits and semicolons (no private markers such as < = > ?).
struct Parameters {
  int first = 0;
  bool plain = true;
  bool present = false;  // at least one parameter byte
};

constexpr Parameters ParseParameters(const UCHAR* p, std::size_t n) {
  Parameters r;
  r.present = n > 0;
  bool inFirst = true;
  for (std::size_t i = 0; i < n; ++i) {
    const UCHAR c = p[i];
    if (c >= '0' && c <= '9') {
      if (inFirst && r.first < 1000) r.first = r.first * 10 + (c - '0');
    } else if (c == ';') {
      inFirst = false;
    } else {
      r.plain = false;
    }
  }
  return r;
}

// The modifier bits of xterm's and kitty's key forms (the parameter less 1).
constexpr unsigned kModShift = 1;
constexpr unsigned kModAlt = 2;
constexpr unsigned kModCtrl = 4;
constexpr unsigned kModMeta = 32;
constexpr unsigned kModCapsLock = 64;  // kitty's lock bits: no key of their own
constexpr unsigned kModNumLock = 128;

// The control byte Ctrl makes of c, or -1 where c has none.  A key that is
// a control byte already (Enter, Tab, Backspace, Esc) stays what it is, as
// a plain terminal sends Ctrl-Enter as Enter.
constexpr int ControlByte(UCHAR c) {
  if (c < 0x20 || c == 0x7F) return c;
  if (c == ' ' || c == '2') return 0x00;
  if (c == '?') return 0x7F;
  if (c >= 'a' && c <= 'z') return c - 0x60;
  if (c >= '@' && c <= '_') return c - 0x40;
  return -1;
}

// The key a modified key stands for: code is the key's character (from 80h
// up, or one of kitty's own codes for keys that have none, an extended
// key), shifted its shifted character where told (else 0), mods the
// modifier bits.  Shift and Caps Lock make a letter upper case, both
// together lower case again, as on a PC; Shift makes another key its
// shifted character.  Ctrl makes the control byte, Alt the Alt key; any
// other combination is an extended key.
constexpr DecodedKey ModifiedKey(unsigned code, unsigned shifted, unsigned mods) {
  const bool capsLock = (mods & kModCapsLock) != 0;
  mods &= ~(kModCapsLock | kModNumLock);
  // Code 0 is no key in either form (Ctrl-Space is Space with Ctrl).
  if (code == 0 || code >= 0x80 || (mods & ~(kModShift | kModAlt | kModCtrl | kModMeta)) != 0) return kUnknown;
  auto c = static_cast<UCHAR>(code);
  const bool shift = (mods & kModShift) != 0;
  if (c >= 'a' && c <= 'z') {
    if (shift != capsLock) c = static_cast<UCHAR>(c - 0x20);
  } else if (shift && shifted > 0 && shifted < 0x80) {
    c = static_cast<UCHAR>(shifted);
  }
  const bool alt = (mods & (kModAlt | kModMeta)) != 0;
  const bool ctrl = (mods & kModCtrl) != 0;
  if (alt && ctrl) return kUnknown;
  if (alt) return IsAltable(c) ? DecodedKey{0x00, AltScan(c)} : kUnknown;
  if (ctrl) {
    const int control = ControlByte(c);
    if (control < 0) return kUnknown;
    c = static_cast<UCHAR>(control);
  }
  return {c, kScan[c]};
}

// The numbers of a key sequence's parameters: up to three, each with its
// first two ':' parts (0 where not given).  ok is false for anything else.
struct Fields {
  std::array<std::array<unsigned, 2>, 3> value{};
  std::size_t count = 0;
  bool ok = true;
};

constexpr Fields ParseFields(const UCHAR* p, std::size_t n) {
  Fields f;
  f.count = n > 0 ? 1 : 0;
  std::size_t part = 0;
  for (std::size_t i = 0; i < n && f.ok; ++i) {
    const UCHAR c = p[i];
    if (c >= '0' && c <= '9') {
      unsigned& v = f.value[f.count - 1][part];
      if (v < 0x110000) v = v * 10 + (c - '0');
    } else if (c == ';' && f.count < 3) {
      ++f.count;
      part = 0;
    } else if (c == ':' && part < 1) {
      ++part;
    } else if (c != ':') {
      f.ok = false;  // a private marker, or more fields than any key form has
    }
  }
  return f;
}

// kitty's codes for the keypad's keys: 0-9, then . / * - + Enter = and
// the separator, then its navigation keys (what 4, 6, 8, 2, 9, 3, 7, 1, 0,
// . and 5 are with Num Lock off).
constexpr unsigned kKittyKeypad0 = 57399;
constexpr std::string_view kKeypadSigns = "./*-+\r=,";
constexpr unsigned kKittyKeypadLeft = kKittyKeypad0 + 10 + kKeypadSigns.size();
// clang-format off
constexpr std::array<UCHAR, 11> kKeypadNavigationScan = {
    0x4B, 0x4D, 0x48, 0x50, 0x49, 0x51, 0x47, 0x4F, 0x52, 0x53, 0x4C};  // Left ... Del, the middle key
// clang-format on

constexpr bool IsKittyKeypad(unsigned code) {
  return code >= kKittyKeypad0 && code < kKittyKeypadLeft + kKeypadNavigationScan.size();
}

// A key with one of kitty's keypad codes: a digit or a sign is that
// character, Enter CR, as a plain terminal sends them (and modified as any
// key with that character); a navigation key is the extended key it is on
// a PC keypad, 00h and its scan code.
constexpr DecodedKey KeypadKey(unsigned code, unsigned mods) {
  if (code < kKittyKeypad0 + 10) return ModifiedKey('0' + (code - kKittyKeypad0), 0, mods);
  if (code < kKittyKeypadLeft) return ModifiedKey(static_cast<UCHAR>(kKeypadSigns[code - kKittyKeypad0 - 10]), 0, mods);
  return {0x00, kKeypadNavigationScan[code - kKittyKeypadLeft]};
}

// xterm's modifyOtherKeys, ESC [ 27 ; mod ; key ~, and the kitty keyboard
// protocol, ESC [ key[:shifted] [; mod[:event]] u.  A kitty key release
// (event 3) is no key.
constexpr DecodedKey OtherKeysForm(const UCHAR* params, std::size_t n, UCHAR final) {
  const Fields f = ParseFields(params, n);
  if (!f.ok || f.count == 0) return kUnknown;
  const unsigned mod = f.value[1][0] > 0 ? f.value[1][0] - 1 : 0;
  if (final == '~') return f.count == 3 ? ModifiedKey(f.value[2][0], 0, mod) : kUnknown;
  if (f.value[1][1] == 3) return kUnknown;
  if (IsKittyKeypad(f.value[0][0])) return KeypadKey(f.value[0][0], mod);
  return ModifiedKey(f.value[0][0], f.value[0][1], mod);
}

// Which key a complete CSI sequence is: params are the bytes between
// ESC [ and the final byte.
constexpr DecodedKey CsiKey(const UCHAR* params, std::size_t n, UCHAR final) {
  if (final == 'u' || (final == '~' && n > 3 && params[0] == '2' && params[1] == '7' && params[2] == ';'))
    return OtherKeysForm(params, n, final);
  const Parameters p = ParseParameters(params, n);
  if (!p.plain) return kUnknown;
  if (final == '~' || final == '^' || final == '@' || final == '$') {
    return p.present ? TildeKey(p.first) : kUnknown;
  }
  if (final == 'Z') return n == 0 ? DecodedKey{0x00, 0x0F} : kUnknown;  // Shift-Tab
  // Cursor keys and xterm's modified F1-F4 (ESC [ 1;5P): no parameters, or
  // 1;modifier.
  if (p.present && p.first != 1) return kUnknown;
  return CursorFinal(final);
}

// Whether a complete CSI sequence is a terminal report: params are the
// bytes between ESC [ and the intermediates, inter the intermediates.
constexpr bool IsReport(const UCHAR* params, std::size_t n, std::size_t intermediates, UCHAR final) {
  if (intermediates != 0) return false;
  const UCHAR marker = (n > 0 && params[0] >= '<' && params[0] <= '?') ? params[0] : 0;
  const std::size_t skip = marker != 0 ? 1 : 0;
  const Parameters p = ParseParameters(params + skip, n - skip);
  if (!p.plain) return false;
  std::size_t count = n - skip > 0 ? 1 : 0;
  for (std::size_t i = skip; i < n; ++i) count += params[i] == ';' ? 1 : 0;
  switch (final) {
    case 'R': return marker == '?' || (marker == 0 && count == 2);     // cursor position
    case 'n': return marker == 0 || marker == '?';                     // status
    case 'c': return marker == '?' || marker == '>' || marker == '=';  // device attributes
    case 't':
    case 'x': return marker == 0 && count > 0;  // window, parameters
    case 'u': return marker == '?';             // keyboard-protocol flags
    case 'I':
    case 'O': return n == 0;                                                           // focus in, out
    case 'M': return marker == '<' || (marker == 0 && count == 3);                     // SGR and urxvt mouse
    case 'm': return marker == '<';                                                    // SGR mouse release
    case '~': return marker == 0 && count == 1 && (p.first == 200 || p.first == 201);  // paste markers
    default: return false;
  }
}

// Result of looking at a sequence that may still be incomplete.
constexpr std::size_t kNeedMore = 0;

// Esc followed by a byte that does not start a sequence.
std::size_t DecodeAfterEsc(UCHAR next, DecodedKey* key) {
  if (next < 0x80 && IsAltable(next)) {
    *key = {0x00, AltScan(next)};
    return 2;
  }
  // Esc, Esc Esc, or Esc before a control byte or a byte from 80h up: the
  // Esc stands alone and the next byte is a key of its own.
  *key = {kEsc, kScan[kEsc]};
  return 1;
}

// ESC [ ...: buf[0..len) starts with ESC [.
std::size_t DecodeCsi(const UCHAR* buf, std::size_t len, bool atEnd, DecodedKey* key) {
  if (len == 2) {
    if (!atEnd) return kNeedMore;
    *key = {0x00, AltScan('[')};  // Esc [ alone is Alt-[
    return 2;
  }
  // The Linux console's F1-F5: ESC [ [ A..E.
  if (buf[2] == '[') {
    if (len == 3) {
      if (!atEnd) return kNeedMore;
      *key = kUnknown;
      return 3;
    }
    const UCHAR f = buf[3];
    if (f >= 'A' && f <= 'E') {
      *key = FunctionKey(f - 'A' + 1);
      return 4;
    }
    *key = kUnknown;
    return IsFinal(f) ? 4 : 3;
  }
  // The normal mouse report: ESC [ M and three bytes of any value.
  if (buf[2] == 'M') {
    if (len >= 6) {
      *key = kReport;
      return 6;
    }
    if (!atEnd) return kNeedMore;
    *key = kUnknown;
    return 3;
  }
  // Parameter bytes, then intermediate bytes, then the final byte.  rxvt
  // ends modified editing keys with '$', an intermediate byte by the
  // standard; right after the parameters it is taken as the final, unless
  // a y follows (a mode report).
  std::size_t i = 2;
  while (i < len && i < kMaxSequence && IsParameter(buf[i])) ++i;
  const std::size_t paramEnd = i;
  if (i < len && i < kMaxSequence && buf[i] == '$' && paramEnd > 2) {
    if (i + 1 == len && !atEnd) return kNeedMore;
    if (i + 1 < len && buf[i + 1] == 'y') {
      *key = kReport;
      return i + 2;
    }
    *key = CsiKey(buf + 2, paramEnd - 2, '$');
    return i + 1;
  }
  while (i < len && i < kMaxSequence && IsIntermediate(buf[i])) ++i;
  if (i >= kMaxSequence) {
    // Longer than any key: an answer of the terminal's, whole to its final
    // byte (SequenceRest), never keys made of its pieces.
    *key = kSequenceGoesOn;
    return kMaxSequence;
  }
  if (i == len) {
    if (!atEnd) return kNeedMore;
    *key = kUnknown;
    return len;
  }
  const UCHAR f = buf[i];
  if (!IsFinal(f)) {
    // A byte that cannot be part of a sequence (a control byte, a byte
    // from 80h up): what came before it is one key; the byte is not.
    *key = i == 2 ? DecodedKey{0x00, AltScan('[')} : kUnknown;
    return i;
  }
  if (IsReport(buf + 2, paramEnd - 2, i - paramEnd, f)) {
    *key = kReport;
    key->pasteStarts = f == '~' && paramEnd == 5 && buf[2] == '2' && buf[3] == '0' && buf[4] == '0';
  } else {
    *key = (i == paramEnd) ? CsiKey(buf + 2, paramEnd - 2, f) : kUnknown;
  }
  return i + 1;
}

// The length of a string answer's end at buf[i] (BEL, ESC \\, and for an
// answer opened by a C1 control 9Ch or, in UTF-8, C2 9C), or 0.
std::size_t StringEndAt(const UCHAR* buf, std::size_t i, std::size_t len, StringEnd kind) {
  const UCHAR c = buf[i];
  if (c == 0x07) return 1;
  const bool second = i + 1 < len;
  if (c == kEsc && second && buf[i + 1] == '\\') return 2;
  if (kind == StringEnd::EightBit && c == kSt) return 1;
  if (kind == StringEnd::Utf8 && c == kC1Lead && second && buf[i + 1] == kSt) return 2;
  return 0;
}

// A string answer: ESC ] (OSC), ESC P (DCS), ESC _ (APC), ESC ^ (PM),
// ESC X (SOS), or one of these as a C1 control (9Dh, 90h, 9Fh, 9Eh, 98h),
// bare or in UTF-8 (C2 9D ...); its data begins at buf[start].  Once any
// byte has come with the opener it is data to its end, BEL, ESC \\ or ST,
// whatever it holds (an Esc and a letter, Enter): a terminal that copies
// the remote side's bytes into an answer must not have them read as
// commands.  One still going on at kMaxString bytes, or when nothing more
// is coming, goes on (stringGoesOn) and StringAnswerRest finds where the
// rest of it ends.  The opener alone is what it is without the answer:
// ESC ] is Alt-], 9Dh a byte typed.
std::size_t DecodeString(const UCHAR* buf, std::size_t len, std::size_t start, StringEnd kind, bool atEnd,
                         DecodedKey* key) {
  for (std::size_t i = start; i < len && i < kMaxString; ++i) {
    const std::size_t end = StringEndAt(buf, i, len, kind);
    if (end > 0) {
      *key = kStringEnded;
      return i + end;
    }
  }
  if (len >= kMaxString) {
    *key = kStringGoesOn;
    key->stringEnd = kind;
    return kMaxString;
  }
  if (!atEnd) return kNeedMore;
  if (len == start) {
    if (kind == StringEnd::Seven) return DecodeAfterEsc(buf[1], key);
    *key = {buf[0], 0};
    return 1;
  }
  *key = kStringGoesOn;
  key->stringEnd = kind;
  return len;
}

constexpr bool IsStringOpener(UCHAR c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }
// The C1 controls of the string openers (ESC and the opener, less 40h) and
// of CSI.
constexpr bool IsC1StringOpener(UCHAR c) { return c == 0x9D || c == 0x90 || c == 0x9F || c == 0x9E || c == 0x98; }
constexpr UCHAR kC1Csi = 0x9B;

// A CSI sent as its C1 control (9Bh, bare or in UTF-8), its body from
// buf[start]: a complete report in that form is one report, sent as it
// came; anything else is the first byte typed, as it stands.
std::size_t DecodeC1Csi(const UCHAR* buf, std::size_t len, std::size_t start, bool atEnd, DecodedKey* key) {
  std::size_t i = start;
  while (i < len && i < kMaxSequence && IsParameter(buf[i])) ++i;
  const std::size_t paramEnd = i;
  while (i < len && i < kMaxSequence && IsIntermediate(buf[i])) ++i;
  if (i == len && i < kMaxSequence && !atEnd) return kNeedMore;
  if (i < len && i < kMaxSequence && IsFinal(buf[i])) {
    const bool modeReport = buf[i] == 'y' && i - paramEnd == 1 && buf[paramEnd] == '$';
    if (modeReport || IsReport(buf + start, paramEnd - start, i - paramEnd, buf[i])) {
      *key = kReport;
      return i + 1;
    }
  }
  *key = {buf[0], 0};
  return 1;
}

// A byte from 80h up: a C1 string opener or CSI (bare, or C2 and the
// control in UTF-8) with more in the same run begins an answer; any other
// byte, and such a control alone, is a byte typed.
std::size_t DecodeHighByte(const UCHAR* buf, std::size_t len, bool atEnd, DecodedKey* key) {
  const UCHAR first = buf[0];
  std::size_t start = 1;
  UCHAR control = first;
  StringEnd kind = StringEnd::EightBit;
  if (first == kC1Lead) {
    if (len == 1 && !atEnd) return kNeedMore;
    control = len > 1 ? buf[1] : 0;
    start = 2;
    kind = StringEnd::Utf8;
  }
  if (IsC1StringOpener(control)) return DecodeString(buf, len, start, kind, atEnd, key);
  if (control == kC1Csi) return DecodeC1Csi(buf, len, start, atEnd, key);
  *key = {first, 0};
  return 1;
}

// ESC O ...: buf[0..len) starts with ESC O.
std::size_t DecodeSs3(const UCHAR* buf, std::size_t len, bool atEnd, DecodedKey* key) {
  std::size_t i = 2;
  while (i < len && i < kMaxSequence && IsParameter(buf[i])) ++i;
  if (i >= kMaxSequence) {
    *key = kUnknown;
    return kMaxSequence;
  }
  if (i == len) {
    if (!atEnd) return kNeedMore;
    if (len == 2) {
      *key = {0x00, AltScan('O')};  // Esc O alone is Alt-O
      return 2;
    }
    *key = kUnknown;
    return len;
  }
  const UCHAR f = buf[i];
  if (!IsFinal(f)) {
    if (i == 2) {
      *key = {0x00, AltScan('O')};  // Alt-O, then a key of its own
      return 2;
    }
    *key = kUnknown;
    return i;
  }
  // Old xterms put the modifier right after ESC O (ESC O 5 P); it is ignored.
  const Parameters p = ParseParameters(buf + 2, i - 2);
  *key = p.plain ? CursorFinal(f) : kUnknown;
  return i + 1;
}

}  // namespace

std::size_t DecodeKey(const UCHAR* buf, std::size_t len, bool atEnd, DecodedKey* key) {
  if (len == 0) return 0;
  const UCHAR first = buf[0];
  if (first >= 0x80) return DecodeHighByte(buf, len, atEnd, key);
  if (first != kEsc) {
    *key = {first, kScan[first]};
    return 1;
  }
  if (len == 1) {
    if (!atEnd) return kNeedMore;
    *key = {kEsc, kScan[kEsc]};
    return 1;
  }
  if (buf[1] == '[') return DecodeCsi(buf, len, atEnd, key);
  if (buf[1] == 'O') return DecodeSs3(buf, len, atEnd, key);
  if (IsStringOpener(buf[1])) return DecodeString(buf, len, 2, StringEnd::Seven, atEnd, key);
  return DecodeAfterEsc(buf[1], key);
}

namespace {

// The bytes that can form the key that begins at buf[0], and how long
// after the last of them it may still grow.
struct KeyRun {
  std::size_t together;
  long long holdMs;
};

// Whether buf[0..n) is ESC [ and parameter bytes only: a CSI sequence
// that a slow link cut, for no key ends there.
bool IsCutCsi(const UCHAR* buf, std::size_t n) {
  if (n < 3 || buf[0] != kEsc || buf[1] != '[') return false;
  for (std::size_t i = 2; i < n; ++i)
    if (!IsParameter(buf[i])) return false;
  return true;
}

KeyRun TypedKeyRun(const UCHAR* buf, const long long* arrivedMs, std::size_t len) {
  KeyRun run{1, kKeyGraceMs};
  while (run.together < len && run.together < kMaxKeyBytes &&
         arrivedMs[run.together] - arrivedMs[run.together - 1] < kKeyGraceMs)
    ++run.together;
  if (!IsCutCsi(buf, run.together)) return run;
  // The cut sequence's rest (ESC [ 2, then 00~ of a paste's start marker)
  // is taken with it when it comes within kCutSequenceMs, to its final.
  run.holdMs = kCutSequenceMs;
  while (run.together < len && run.together < kMaxKeyBytes &&
         arrivedMs[run.together] - arrivedMs[run.together - 1] < kCutSequenceMs) {
    const UCHAR c = buf[run.together];
    if (!IsParameter(c) && !IsIntermediate(c) && !IsFinal(c)) break;
    ++run.together;
    if (IsFinal(c)) {
      run.holdMs = kKeyGraceMs;
      break;
    }
  }
  return run;
}

}  // namespace

std::size_t DecodeTypedKey(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long nowMs,
                           DecodedKey* key) {
  if (len == 0) return 0;
  const KeyRun run = TypedKeyRun(buf, arrivedMs, len);
  // Past kMaxKeyBytes the key is the same whatever else comes.
  const bool atEnd = run.together < len || nowMs - arrivedMs[run.together - 1] >= run.holdMs;
  return DecodeKey(buf, run.together, atEnd, key);
}

long long TypedKeyDueMs(const UCHAR* buf, const long long* arrivedMs, std::size_t len) {
  if (len == 0) return 0;
  const KeyRun run = TypedKeyRun(buf, arrivedMs, len);
  return arrivedMs[run.together - 1] + run.holdMs;
}

std::size_t StringAnswerRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs,
                             long long nowMs, StringEnd kind, bool* ended) {
  *ended = false;
  long long previous = lastMs;
  for (std::size_t i = 0; i < len; ++i) {
    const long long gap = arrivedMs[i] - previous;
    const UCHAR c = buf[i];
    // A pause ends the answer; so does an Esc or a control byte typed apart
    // from it, which is a key.  Within the answer's run they are its data.
    if (gap >= kStringPauseMs || ((c == kEsc || c < 0x20) && gap >= kKeyGraceMs)) {
      *ended = true;
      return i;
    }
    previous = arrivedMs[i];
    const bool twoByteEnd = c == kEsc || (kind == StringEnd::Utf8 && c == kC1Lead);
    if (i + 1 == len && twoByteEnd) {
      if (nowMs - arrivedMs[i] < kKeyGraceMs) return i;  // its second byte may still come
      continue;
    }
    const std::size_t end = StringEndAt(buf, i, len, kind);
    if (end > 0 && (end == 1 || arrivedMs[i + 1] - arrivedMs[i] < kKeyGraceMs)) {
      *ended = true;
      return i + end;
    }
  }
  return len;
}

std::size_t SequenceRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs, bool* ended) {
  *ended = false;
  long long previous = lastMs;
  for (std::size_t i = 0; i < len; ++i) {
    const UCHAR c = buf[i];
    if (arrivedMs[i] - previous >= kCutSequenceMs || !(IsParameter(c) || IsIntermediate(c) || IsFinal(c))) {
      *ended = true;
      return i;
    }
    previous = arrivedMs[i];
    if (IsFinal(c)) {
      *ended = true;
      return i + 1;
    }
  }
  return len;
}

std::size_t RunRest(const long long* arrivedMs, std::size_t len, long long lastMs, bool* ended) {
  *ended = false;
  long long previous = lastMs;
  for (std::size_t i = 0; i < len; ++i) {
    if (arrivedMs[i] - previous >= kKeyGraceMs) {
      *ended = true;
      return i;
    }
    previous = arrivedMs[i];
  }
  return len;
}

bool StartsWithPasteEnd(const UCHAR* buf, std::size_t len) {
  return len >= kPasteEnd.size() && std::string_view(reinterpret_cast<const char*>(buf), kPasteEnd.size()) == kPasteEnd;
}

std::size_t PasteRest(const UCHAR* buf, const long long* arrivedMs, std::size_t len, long long lastMs, long long nowMs,
                      bool* ended) {
  *ended = false;
  long long previous = lastMs;
  for (std::size_t i = 0; i < len; ++i) {
    if (arrivedMs[i] - previous >= kPastePauseMs) {
      *ended = true;
      return i;
    }
    previous = arrivedMs[i];
    if (buf[i] != kEsc) continue;
    std::size_t m = 0;
    while (m < kPasteEnd.size() && i + m < len && buf[i + m] == static_cast<UCHAR>(kPasteEnd[m])) ++m;
    if (m == kPasteEnd.size()) {
      *ended = true;
      return i;
    }
    // The end marker's first bytes, the rest perhaps still on its way: a
    // slow link may split it however it likes, so it is waited for until
    // the pause that would end the paste anyway.
    if (i + m == len) {
      if (nowMs - arrivedMs[len - 1] < kPastePauseMs) return i;
      *ended = true;
      return len;
    }
  }
  return len;
}
