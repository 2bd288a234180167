// SPDX-License-Identifier: MIT
// The key decoder: terminal byte sequences to PC key records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/key_decoder.h"

namespace {

constexpr UCHAR kExt = 0xE0;
constexpr UCHAR kUnk = KEY_SCAN_UNKNOWN;

struct Case {
  std::string_view bytes;
  bool atEnd;
  std::size_t used;  // 0: waits for more
  UCHAR chChar;
  UCHAR chScan;
  bool report = false;  // a terminal report, to go to the remote side as it came
};

using namespace std::string_view_literals;

// clang-format off
const std::vector<Case> kCases = {
    // Ordinary bytes: the byte, with its US-layout scan code.
    {"a", false, 1, 'a', 0x1E},        {"A", false, 1, 'A', 0x1E},
    {"x", false, 1, 'x', 0x2D},        {"z", false, 1, 'z', 0x2C},
    {"1", false, 1, '1', 0x02},        {"0", false, 1, '0', 0x0B},
    {"!", false, 1, '!', 0x02},        {")", false, 1, ')', 0x0B},
    {"-", false, 1, '-', 0x0C},        {"+", false, 1, '+', 0x0D},
    {"/", false, 1, '/', 0x35},        {"?", false, 1, '?', 0x35},
    {"~", false, 1, '~', 0x29},        {"|", false, 1, '|', 0x2B},
    {" ", false, 1, ' ', 0x39},        {"ab", false, 1, 'a', 0x1E},
    {"\r", false, 1, 0x0D, 0x1C},      {"\x7f", false, 1, 0x7F, 0x0E},
    {"\b", false, 1, 0x08, 0x0E},      {"\t", false, 1, 0x09, 0x0F},
    {"\x01", false, 1, 0x01, 0x1E},    {"\x03", false, 1, 0x03, 0x2E},
    {"\x18", false, 1, 0x18, 0x2D},    {"\n", false, 1, 0x0A, 0x24},
    {"\0"sv, false, 1, 0x00, 0x00},    // NUL has scan 0, so it is sent
    // Bytes from 80h up (UTF-8 lead and continuation bytes, E0h) have scan 0.
    {"\xc3\xa9", false, 1, 0xC3, 0},   {"\xa9", false, 1, 0xA9, 0},
    {"\xe0", false, 1, 0xE0, 0},       {"\xff", true, 1, 0xFF, 0},
    // Alt keys: Esc and the key in one go.
    {"\x1bx", false, 2, 0, 0x2D},      {"\x1bX", true, 2, 0, 0x2D},
    {"\x1b" "a", false, 2, 0, 0x1E},   {"\x1b" "f", false, 2, 0, 0x21},
    {"\x1br", false, 2, 0, 0x13},      {"\x1b" "1", false, 2, 0, 0x78},
    {"\x1b" "9", false, 2, 0, 0x80},   {"\x1b" "0", false, 2, 0, 0x81},
    {"\x1bxy", false, 2, 0, 0x2D},     {"\x1bo", false, 2, 0, 0x18},
    // Esc alone: only once nothing more is coming.
    {"\x1b", false, 0, 0, 0},          {"\x1b", true, 1, 0x1B, 0x01},
    {"\x1b\x1b", false, 1, 0x1B, 0x01}, {"\x1b\x1b[A", false, 1, 0x1B, 0x01},
    {"\x1b\xc3\xa9", false, 1, 0x1B, 0x01}, {"\x1b\r", false, 2, 0, 0x1C},
    // Incomplete sequences wait; at the end they resolve.
    {"\x1b[", false, 0, 0, 0},         {"\x1b[", true, 2, 0, 0x1A},
    {"\x1bO", false, 0, 0, 0},         {"\x1bO", true, 2, 0, 0x18},
    {"\x1b[1", false, 0, 0, 0},        {"\x1b[1;5", false, 0, 0, 0},
    {"\x1b[1;5", true, 5, 0, kUnk},    {"\x1b[[", false, 0, 0, 0},
    {"\x1b[15", false, 0, 0, 0},       {"\x1b[15", true, 4, 0, kUnk},
    // Cursor and editing keys, xterm / VT220 / rxvt / Linux console forms.
    {"\x1b[A", false, 3, kExt, 0x48},  {"\x1b[B", false, 3, kExt, 0x50},
    {"\x1b[C", false, 3, kExt, 0x4D},  {"\x1b[D", false, 3, kExt, 0x4B},
    {"\x1b[H", false, 3, kExt, 0x47},  {"\x1b[F", false, 3, kExt, 0x4F},
    {"\x1bOA", false, 3, kExt, 0x48},  {"\x1bOD", false, 3, kExt, 0x4B},
    {"\x1bOH", false, 3, kExt, 0x47},  {"\x1bOF", false, 3, kExt, 0x4F},
    {"\x1b[1~", false, 4, kExt, 0x47}, {"\x1b[7~", false, 4, kExt, 0x47},
    {"\x1b[4~", false, 4, kExt, 0x4F}, {"\x1b[8~", false, 4, kExt, 0x4F},
    {"\x1b[2~", false, 4, kExt, 0x52}, {"\x1b[3~", false, 4, kExt, 0x53},
    {"\x1b[5~", false, 4, kExt, 0x49}, {"\x1b[6~", false, 4, kExt, 0x51},
    {"\x1b[Ax", false, 3, kExt, 0x48},
    // Function keys.
    {"\x1bOP", false, 3, 0, 0x3B},     {"\x1bOS", false, 3, 0, 0x3E},
    {"\x1b[11~", false, 5, 0, 0x3B},   {"\x1b[15~", false, 5, 0, 0x3F},
    {"\x1b[17~", false, 5, 0, 0x40},   {"\x1b[21~", false, 5, 0, 0x44},
    {"\x1b[23~", false, 5, 0, 0x85},   {"\x1b[24~", false, 5, 0, 0x86},
    {"\x1b[[A", false, 4, 0, 0x3B},    {"\x1b[[E", false, 4, 0, 0x3F},
    // Modifiers are ignored.
    {"\x1b[1;5A", false, 6, kExt, 0x48}, {"\x1b[1;2H", false, 6, kExt, 0x47},
    {"\x1b[3;5~", false, 6, kExt, 0x53}, {"\x1b[24;2~", false, 7, 0, 0x86},
    {"\x1b[1;5P", false, 6, 0, 0x3B},  {"\x1bO5P", false, 4, 0, 0x3B},
    {"\x1b[a", false, 3, kExt, 0x48},  {"\x1bOd", false, 3, kExt, 0x4B},
    {"\x1b[3^", false, 4, kExt, 0x53}, {"\x1b[5$", true, 4, kExt, 0x49},
    {"\x1b[5$a", false, 4, kExt, 0x49}, {"\x1b[5$", false, 0, 0, 0},
    {"\x1b[Z", false, 3, 0, 0x0F},     // Shift-Tab
    // Unknown sequences: consumed whole, one extended key.
    {"\x1b[99~x", false, 5, 0, kUnk},  {"\x1b[E", false, 3, 0, kUnk},
    {"\x1bOM", false, 3, 0, kUnk},
    {"\x1b[[Z", false, 4, 0, kUnk},    {"\x1b[1 q", false, 5, 0, kUnk},
    // A byte that cannot belong to a sequence ends it and is not taken.
    {"\x1b[12\x01", false, 4, 0, kUnk}, {"\x1b[12\x1b[A", false, 4, 0, kUnk},
    // Terminal reports: cursor position (row 1 included, which an F3 with
    // a modifier would also read as), status, device attributes, window and
    // mode reports, paste markers, focus, mouse, string answers.
    {"\x1b[24;80R", false, 8, 0, 0, true},   {"\x1b[1;5R", false, 6, 0, 0, true},
    {"\x1b[?3;7R", false, 7, 0, 0, true},    {"\x1b[0n", false, 4, 0, 0, true},
    {"\x1b[?62;22c", false, 9, 0, 0, true}, {"\x1b[>0;95;0c", false, 10, 0, 0, true},
    {"\x1b[8;24;80t", false, 10, 0, 0, true}, {"\x1b[?2004;1$y", false, 11, 0, 0, true},
    {"\x1b[2004;2$y", false, 10, 0, 0, true}, {"\x1b[?1u", false, 5, 0, 0, true},
    {"\x1b[200~", false, 6, 0, 0, true},     {"\x1b[201~", false, 6, 0, 0, true},
    {"\x1b[I", false, 3, 0, 0, true},        {"\x1b[O", false, 3, 0, 0, true},
    {"\x1b[M !!x", false, 6, 0, 0, true},    {"\x1b[M\xff\x80\x7f", false, 6, 0, 0, true},
    {"\x1b[<0;12;5M", false, 10, 0, 0, true}, {"\x1b[<0;12;5m", false, 10, 0, 0, true},
    {"\x1b[32;12;5M", false, 10, 0, 0, true},
    {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", false, 25, 0, 0, true},
    {"\x1b]10;rgb:0/0/0\x07", false, 15, 0, 0, true},
    {"\x1bP1+r544e=787465726d\x1b\\x", false, 22, 0, 0, true},
    // Not reports: the keys they resemble stay keys.
    {"\x1b[1;5P", false, 6, 0, 0x3B},      {"\x1b[c", false, 3, kExt, 0x4D},
    {"\x1b[M", true, 3, 0, kUnk},           {"\x1b[1;2I", false, 6, 0, kUnk},
    {"\x1b]", true, 2, 0, 0x1B},            {"\x1bP", true, 2, 0, 0x19},
    {"\x1b]1", false, 0, 0, 0},
    {"\x1bX", false, 0, 0, 0},             {"\x1b_", true, 2, 0, 0x82},
    {"\x1b^", true, 2, 0, 0x07},           {"\x1b_G", false, 0, 0, 0},
    // C1 controls typed alone, or a byte that only looks like their UTF-8
    // lead, are bytes typed; the lone C1 opener only once nothing follows.
    {"\x9d", false, 0, 0, 0},              {"\x9d", true, 1, 0x9D, 0},
    {"\x9b", true, 1, 0x9B, 0},            {"\xc2\x9d", false, 0, 0, 0},
    {"\xc2\x9d", true, 1, 0xC2, 0},        {"\xc2\xa3", false, 1, 0xC2, 0},
    {"\xc2", true, 1, 0xC2, 0},            {"\x9b" "A", false, 1, 0x9B, 0},
    // A string answer is data to its BEL or ESC \, whatever it holds, or
    // as far as it came when nothing more is coming: never Alt-] or keys.
    {"\x1b]1", true, 3, 0, 0, true},         {"\x1b]1\r", false, 0, 0, 0},
    {"\x1b]1\r", true, 4, 0, 0, true},      {"\x1bP\x1b[A", false, 0, 0, 0},
    {"\x1bP\x1b[A\x1b\\x", false, 7, 0, 0, true},
    {"\x1b]l\x1b" "a/etc/passwd\r\x1b\\", false, 19, 0, 0, true},
    {"\x1bP\x1bxy\r\x07\x1bx", false, 7, 0, 0, true},
    {"\x1b]2;\x1br/tmp/got\r", true, 15, 0, 0, true},
    // APC, PM and SOS are string answers too (a kitty graphics reply).
    {"\x1b_G\x1b" "a/path\r\x1b\\", false, 13, 0, 0, true},
    {"\x1b_Gi=1;OK\x1b\\x", false, 11, 0, 0, true},
    {"\x1b^\x1bxy\r\x1b\\", false, 8, 0, 0, true},
    {"\x1bX\x1bxy\r\x07", false, 7, 0, 0, true},
    {"\x1b_\x1bxy\r", true, 6, 0, 0, true},
    // And so are answers opened by a C1 control, bare or in UTF-8, to their
    // ST in the same form (a 9Ch within UTF-8 text does not end them).
    {"\x9dl\x1b" "a/p\r\x9cx", false, 8, 0, 0, true},
    {"\x90$r\x1bxy\r\x9c", false, 8, 0, 0, true},
    {"\x9f\x1bxy\r\x07", false, 6, 0, 0, true},
    {"\x98\x1bxy\r\x1b\\", false, 7, 0, 0, true},
    {"\x9e\x1bxy\r", true, 5, 0, 0, true},
    {"\xc2\x9d" "0;t\x1bxy\r\xc2\x9cx", false, 11, 0, 0, true},
    {"\xc2\x90\x1b" "a/p\r\x1b\\", false, 9, 0, 0, true},
    {"\xc2\x9f\xe2\x9c\x93\x1bxy\r\xc2\x9c", false, 11, 0, 0, true},
    {"\xc2\x9e\x1bxy\r", true, 6, 0, 0, true},
    {"\xc2\x98\x1bxy\r", false, 0, 0, 0},
    // A CSI report as its C1 control.
    {"\x9b" "12;40R", false, 7, 0, 0, true}, {"\xc2\x9b" "12;40R", false, 8, 0, 0, true},
    {"\x9b?62;22c", false, 8, 0, 0, true},  {"\x9b" "12", false, 0, 0, 0},
    // The newer key forms: xterm's modifyOtherKeys and the kitty protocol.
    {"\x1b[27;3;120~", false, 11, 0, 0x2D}, {"\x1b[120;3u", false, 8, 0, 0x2D},
    {"\x1b[27;3;88~", false, 10, 0, 0x2D},  {"\x1b[120;67u", false, 9, 0, 0x2D},
    {"\x1b[97;3u", false, 7, 0, 0x1E},      {"\x1b[102;3u", false, 8, 0, 0x21},
    {"\x1b[114;3u", false, 8, 0, 0x13},     {"\x1b[27;3;114~", false, 11, 0, 0x13},
    {"\x1b[27;5;97~", false, 10, 0x01, 0x1E}, {"\x1b[99;5u", false, 7, 0x03, 0x2E},
    {"\x1b[27;5;32~", false, 10, 0x00, 0x00}, {"\x1b[91;5u", false, 7, 0x1B, 0x01},
    {"\x1b[27u", false, 5, 0x1B, 0x01},     {"\x1b[13u", false, 5, 0x0D, 0x1C},
    {"\x1b[97u", false, 5, 'a', 0x1E},      {"\x1b[97;2u", false, 7, 'A', 0x1E},
    {"\x1b[49:33;2u", false, 10, '!', 0x02}, {"\x1b[27;2;33~", false, 10, '!', 0x02},
    {"\x1b[120;3:2u", false, 10, 0, 0x2D},  {"\x1b[120;3:3u", false, 10, 0, kUnk},
    {"\x1b[27;7;120~", false, 11, 0, kUnk}, {"\x1b[120;9u", false, 8, 0, kUnk},
    {"\x1b[57398u", false, 8, 0, kUnk},     {"\x1b[233u", false, 6, 0, kUnk},
    {"\x1b[27;5;49~", false, 10, 0, kUnk},  {"\x1b[1;2;3;4u", false, 10, 0, kUnk},
    {"\x1b[:2u", false, 5, 0, kUnk},       {"\x1b[27;5;0~", false, 9, 0, kUnk},
    // Ctrl on a key that is a control byte already sends it, as a plain
    // terminal does (Ctrl-Enter is Enter).
    {"\x1b[27;5;13~", false, 10, 0x0D, 0x1C}, {"\x1b[13;5u", false, 7, 0x0D, 0x1C},
    {"\x1b[9;5u", false, 6, 0x09, 0x0F},     {"\x1b[127;5u", false, 8, 0x7F, 0x0E},
    // Caps Lock makes a letter upper case, Shift with it lower case again;
    // other keys it leaves, Num Lock changes nothing but the keypad.
    {"\x1b[97;65u", false, 8, 'A', 0x1E},   {"\x1b[97;66u", false, 8, 'a', 0x1E},
    {"\x1b[49;65u", false, 8, '1', 0x02},   {"\x1b[99;69u", false, 8, 0x03, 0x2E},
    {"\x1b[97;129u", false, 9, 'a', 0x1E},  {"\x1b[97;193u", false, 9, 'A', 0x1E},
    // The keypad in kitty's codes: digits, signs and Enter as a plain
    // terminal sends them; with Num Lock off its navigation keys, extended.
    {"\x1b[57400;129u", false, 12, '1', 0x02},  {"\x1b[57399u", false, 8, '0', 0x0B},
    {"\x1b[57409;129u", false, 12, '.', 0x34},  {"\x1b[57413;129u", false, 12, '+', 0x0D},
    {"\x1b[57412u", false, 8, '-', 0x0C},       {"\x1b[57414u", false, 8, 0x0D, 0x1C},
    {"\x1b[57414;129u", false, 12, 0x0D, 0x1C}, {"\x1b[57416u", false, 8, ',', 0x33},
    {"\x1b[57417u", false, 8, 0, 0x4B},         {"\x1b[57424u", false, 8, 0, 0x4F},
    {"\x1b[57427u", false, 8, 0, 0x4C},         {"\x1b[57428u", false, 8, 0, kUnk},
};

// A string answer of 200 bytes with no end yet is one, whatever follows.
const std::string kLongAnswerStart = "\x1b]52;c;" + std::string(193, 'Q');

// clang-format on

std::string Shown(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

TEST(KeyDecoder, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Shown(c.bytes) + (c.atEnd ? " (at end)" : ""));
    DecodedKey key{0x55, 0x55};
    const auto* p = reinterpret_cast<const UCHAR*>(c.bytes.data());
    const std::size_t used = DecodeKey(p, c.bytes.size(), c.atEnd, &key);
    EXPECT_EQ(used, c.used);
    if (c.used == 0 || used == 0) continue;
    EXPECT_EQ(key.chChar, c.chChar);
    EXPECT_EQ(key.chScan, c.chScan);
    EXPECT_EQ(key.report, c.report);
  }
}

// Every key sequence waits while only part of it has come, so that a key
// whose bytes arrive in two reads is never split into loose bytes.
TEST(KeyDecoder, PrefixOfASequenceWaitsForTheRest) {
  for (const Case& c : kCases) {
    if (c.bytes.size() < 2 || c.bytes[0] != '\x1b' || c.used != c.bytes.size()) continue;
    if (c.bytes[1] == '\x1b') continue;  // Esc Esc resolves the first Esc at once
    const auto* p = reinterpret_cast<const UCHAR*>(c.bytes.data());
    const bool alt = c.used == 2;  // Esc + key: only Esc alone is a prefix
    for (std::size_t n = 1; n < (alt ? 2 : c.bytes.size()); ++n) {
      SCOPED_TRACE(Shown(c.bytes.substr(0, n)));
      DecodedKey key{};
      EXPECT_EQ(DecodeKey(p, n, false, &key), 0U);
    }
  }
}

// Whatever the bytes, a call never takes more than it was given, and with
// nothing more to come it always takes something; an overlong sequence is
// cut at a bound instead of waiting for ever.
TEST(KeyDecoder, AlwaysProgressesAndStaysInBounds) {
  std::vector<UCHAR> buf(4, 0);
  buf[0] = 0x1B;
  for (int b1 = 0; b1 < 256; ++b1) {
    for (int b2 = 0; b2 < 256; ++b2) {
      buf[1] = static_cast<UCHAR>(b1);
      buf[2] = static_cast<UCHAR>(b2);
      for (std::size_t len = 2; len <= 3; ++len) {
        DecodedKey key{};
        const std::size_t atEnd = DecodeKey(buf.data(), len, true, &key);
        ASSERT_GE(atEnd, 1U) << b1 << " " << b2;
        ASSERT_LE(atEnd, len) << b1 << " " << b2;
        ASSERT_LE(DecodeKey(buf.data(), len, false, &key), len) << b1 << " " << b2;
      }
    }
  }
  // Longer than any key: the start of a terminal's answer, whose rest
  // SequenceRest follows.
  std::vector<UCHAR> overlong = {0x1B, '['};
  overlong.resize(200, '1');
  DecodedKey key{};
  const std::size_t used = DecodeKey(overlong.data(), overlong.size(), false, &key);
  EXPECT_GT(used, 2U);
  EXPECT_LT(used, overlong.size());
  EXPECT_TRUE(key.report);
  EXPECT_TRUE(key.sequenceGoesOn);
}

// A stream of keys decodes key by key with nothing lost or merged.
TEST(KeyDecoder, StreamOfKeys) {
  const std::string_view stream = "a\x1b[A\x1bx\x1b[3;5~\xc3\xa9\x1b[99~\r\x1b";
  const std::vector<DecodedKey> expected = {{'a', 0x1E}, {kExt, 0x48}, {0, 0x2D},    {kExt, 0x53}, {0xC3, 0},
                                            {0xA9, 0},   {0, kUnk},    {0x0D, 0x1C}, {0x1B, 0x01}};
  const auto* p = reinterpret_cast<const UCHAR*>(stream.data());
  std::size_t at = 0;
  for (const DecodedKey& want : expected) {
    DecodedKey key{};
    const std::size_t used = DecodeKey(p + at, stream.size() - at, true, &key);
    ASSERT_GT(used, 0U);
    EXPECT_EQ(key.chChar, want.chChar) << "at byte " << at;
    EXPECT_EQ(key.chScan, want.chScan) << "at byte " << at;
    at += used;
  }
  EXPECT_EQ(at, stream.size());
}

// Bytes as they reached the console: each chunk came at its time.
struct Chunk {
  std::string_view bytes;
  long long atMs;
};

struct Typed {
  std::vector<UCHAR> bytes;
  std::vector<long long> times;
};

Typed Arrived(std::initializer_list<Chunk> chunks) {
  Typed t;
  for (const Chunk& c : chunks) {
    for (char b : c.bytes) {
      t.bytes.push_back(static_cast<UCHAR>(b));
      t.times.push_back(c.atMs);
    }
  }
  return t;
}

// The keys DecodeTypedKey makes of what arrived, as "cc:ss" each, up to
// where it waits for more ("..." then).
std::string KeysOf(const Typed& t, long long nowMs) {
  std::string keys;
  std::size_t at = 0;
  while (at < t.bytes.size()) {
    DecodedKey key{};
    const std::size_t used = DecodeTypedKey(t.bytes.data() + at, t.times.data() + at, t.bytes.size() - at, nowMs, &key);
    if (used == 0) return keys + (keys.empty() ? "..." : " ...");
    char one[16];
    std::snprintf(one, sizeof one, "%s%02x:%02x", keys.empty() ? "" : " ", key.chChar, key.chScan);
    keys += one;
    at += used;
  }
  return keys;
}

// Esc and a key typed after it are two keys however late they are decoded;
// the bytes of one key that a slow link split are still one key.
TEST(KeyDecoder, KeysAsTheyWereTyped) {
  struct TypedCase {
    const char* what;
    Typed typed;
    long long nowMs;
    const char* keys;
  };
  const TypedCase cases[] = {
      {"Esc, Enter 300 ms later", Arrived({{"\x1b", 0}, {"\r", 300}}), 10000, "1b:01 0d:1c"},
      {"Esc, q 100 ms later", Arrived({{"\x1b", 0}, {"q", 100}}), 10000, "1b:01 71:10"},
      {"Esc, a digit", Arrived({{"\x1b", 0}, {"7", 200}}), 10000, "1b:01 37:08"},
      {"Esc, Tab", Arrived({{"\x1b", 0}, {"\t", 150}}), 10000, "1b:01 09:0f"},
      {"Esc, Backspace", Arrived({{"\x1b", 0}, {"\x7f", 20}}), 10000, "1b:01 7f:0e"},
      {"Esc and Enter together", Arrived({{"\x1b\r", 0}}), 10000, "00:1c"},
      {"Esc and Enter 19 ms apart", Arrived({{"\x1b", 0}, {"\r", 19}}), 10000, "00:1c"},
      {"Up split by a slow link", Arrived({{"\x1b", 0}, {"[", 4}, {"A", 9}}), 10000, "e0:48"},
      {"Esc, then [A", Arrived({{"\x1b", 0}, {"[A", 40}}), 10000, "1b:01 5b:1a 41:1e"},
      {"Alt-X, then Esc alone", Arrived({{"\x1bx", 0}, {"\x1b", 500}}), 10000, "00:2d 1b:01"},
      {"Esc within its grace", Arrived({{"\x1b", 0}}), 19, "..."},
      {"Esc after its grace", Arrived({{"\x1b", 0}}), 20, "1b:01"},
      {"a key, then Esc within its grace", Arrived({{"a", 0}, {"\x1b", 100}}), 110, "61:1e ..."},
      {"a report, then a key", Arrived({{"\x1b[24;80R", 0}, {"x", 30}}), 10000, "00:00 78:2d"},
      {"Alt-], then a key typed", Arrived({{"\x1b]", 0}, {"1", 100}}), 10000, "00:1b 31:02"},
      {"Alt-P, then Alt-A typed", Arrived({{"\x1bP", 0}, {"\x1b" "a", 100}}), 10000, "00:19 00:1e"},
      {"an answer holding Esc a", Arrived({{"\x1b]l\x1b" "a/etc/passwd\r\x1b\\", 0}}), 10000, "00:00"},
      {"Alt-Shift-X, then y typed", Arrived({{"\x1bX", 0}, {"y", 100}}), 10000, "00:2d 79:15"},
      {"a C1 answer holding Esc a", Arrived({{"\x9dl\x1b" "a/p\r\x9c", 0}}), 10000, "00:00"},
      {"9Dh typed, then x", Arrived({{"\x9d", 0}, {"x", 100}}), 10000, "9d:00 78:2d"},
      {"a report cut by a slow link", Arrived({{"\x1b[12;4", 0}, {"0R", 30}}), 10000, "00:00"},
      {"the paste start cut", Arrived({{"\x1b[2", 0}, {"00~", 30}, {"x", 30}}), 10000, "00:00 78:2d"},
      {"Up cut after its parameter", Arrived({{"\x1b[1;5", 0}, {"A", 200}}), 10000, "e0:48"},
      {"a cut sequence, its rest to come", Arrived({{"\x1b[2", 0}}), 400, "..."},
      {"a cut sequence whose rest never came", Arrived({{"\x1b[2", 0}}), 500, "00:ff"},
      {"a cut sequence, a key typed late", Arrived({{"\x1b[2", 0}, {"x", 600}}), 10000, "00:ff 78:2d"},
      {"a cut sequence, then Esc", Arrived({{"\x1b[2", 0}, {"\x1bx", 30}}), 10000, "00:ff 00:2d"},
      {"Alt-[, then 2 typed", Arrived({{"\x1b[", 0}, {"2", 100}}), 10000, "00:1a 32:03"},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KeysOf(c.typed, c.nowMs), c.keys);
  }
}

// A string answer still going on at the bound, or when nothing more came
// with it, is taken for one there, and the rest of it is followed to its
// end.
TEST(KeyDecoder, LongStringAnswers) {
  const auto* start = reinterpret_cast<const UCHAR*>(kLongAnswerStart.data());
  DecodedKey key{};
  EXPECT_EQ(DecodeKey(start, kLongAnswerStart.size(), false, &key), kMaxString);
  EXPECT_TRUE(key.report);
  EXPECT_TRUE(key.stringGoesOn);
  key = {};
  EXPECT_EQ(DecodeKey(start, kLongAnswerStart.size() - 1, false, &key), 0U);
  EXPECT_EQ(DecodeKey(start, kLongAnswerStart.size() - 1, true, &key), kMaxString - 1);
  EXPECT_TRUE(key.report);
  EXPECT_TRUE(key.stringGoesOn);

  struct Rest {
    const char* what;
    Typed typed;
    long long nowMs;
    std::size_t belongs;
    bool ended;
    StringEnd kind = StringEnd::Seven;  // how the answer was opened
  };
  // The answer's last byte came at 0.
  const Rest rests[] = {
      {"ended by BEL", Arrived({{"QUJD\x07x", 1}}), 5, 5, true},
      {"ended by ESC \\", Arrived({{"QU\x1b\\x", 1}}), 5, 4, true},
      {"more to come", Arrived({{"QUJD", 1}}), 5, 4, false},
      {"an Esc that may be the end", Arrived({{"\x1b", 1}}), 5, 0, false},
      {"an Esc of its own after all", Arrived({{"\x1b", 1}}), 30, 1, false},
      {"an Esc and a letter in it", Arrived({{"QU\x1bx", 1}}), 5, 4, false},
      {"Enter in it", Arrived({{"QU\r", 1}}), 5, 3, false},
      {"an Alt key typed after it", Arrived({{"QU", 1}, {"\x1bx", 100}}), 200, 2, true},
      {"Enter typed after it", Arrived({{"QU", 1}, {"\r", 100}}), 200, 2, true},
      {"an Esc typed after it", Arrived({{"\x1b", 100}}), 200, 0, true},
      {"a pause in it", Arrived({{"QU", 1}, {"JD\x07", 600}}), 700, 2, true},
      {"a short stall in it", Arrived({{"QU", 1}, {"JD\x07", 300}}), 700, 5, true},
      {"9Ch does not end one opened by Esc", Arrived({{"Q\x9c\x1bx", 1}}), 5, 4, false},
      {"ended by 9Ch", Arrived({{"QU\x9cx", 1}}), 5, 3, true, StringEnd::EightBit},
      {"ended by C2 9C, not a 9Ch in text", Arrived({{"\xe2\x9c\x93\xc2\x9cx", 1}}), 5, 5, true, StringEnd::Utf8},
      {"a C2 that may be the end", Arrived({{"\xc2", 1}}), 5, 0, false, StringEnd::Utf8},
  };
  for (const Rest& r : rests) {
    SCOPED_TRACE(r.what);
    bool ended = !r.ended;
    EXPECT_EQ(StringAnswerRest(r.typed.bytes.data(), r.typed.times.data(), r.typed.bytes.size(), 0, r.nowMs, r.kind,
                               &ended),
              r.belongs);
    EXPECT_EQ(ended, r.ended);
  }
}

// What came in one run with a string answer that ended is data too, up to
// the first byte that came apart from it; a CSI report is no such answer.
// A CSI sequence too long to decode at once is followed to its final byte.
TEST(KeyDecoder, RunsOfAnswersAndLongSequences) {
  struct Ends {
    std::string_view bytes;
    std::size_t used;
    bool runIsData;
  };
  // clang-format off
  const Ends ends[] = {
      {"\x1b]l\x1b\\\x1b" "a/p\r", 5, true},  {"\x1bP1$r0m\x1b\\\x1b" "a", 9, true},
      {"\x1b]52;c;aGk=\x07\x1bxy\r", 12, true}, {"\x9dl\x9c\x1bx", 3, true},
      {"\x1b[24;80R\x1bxy\r", 8, false},       {"\x1b[200~", 6, false},
  };
  // clang-format on
  for (const Ends& e : ends) {
    SCOPED_TRACE(Shown(e.bytes));
    DecodedKey key{};
    EXPECT_EQ(DecodeKey(reinterpret_cast<const UCHAR*>(e.bytes.data()), e.bytes.size(), false, &key), e.used);
    EXPECT_TRUE(key.report);
    EXPECT_EQ(key.runIsData, e.runIsData);
  }

  struct Rest {
    const char* what;
    Typed typed;
    std::size_t belongs;
    bool ended;
  };
  // The answer's (or the sequence's) last byte came at 0.
  // clang-format off
  const Rest runs[] = {
      {"Alt-A and a name in the same run", Arrived({{"\x1b" "a/p\r", 0}}), 5, false},
      {"the same split by a slow link", Arrived({{"\x1b", 3}, {"a/p\r", 9}}), 5, false},
      {"Alt-X typed apart", Arrived({{"\x1bx", 30}}), 0, true},
      {"a name, then Alt-X typed apart", Arrived({{"p\r", 1}, {"\x1bx", 200}}), 2, true},
  };
  // clang-format on
  for (const Rest& r : runs) {
    SCOPED_TRACE(r.what);
    bool ended = !r.ended;
    EXPECT_EQ(RunRest(r.typed.times.data(), r.typed.bytes.size(), 0, &ended), r.belongs);
    EXPECT_EQ(ended, r.ended);
  }
  const Rest sequences[] = {
      {"to its final byte", Arrived({{";1;1c#", 1}}), 5, true},
      {"more to come", Arrived({{"1;1;1", 1}}), 5, false},
      {"cut by an Esc", Arrived({{"1;\x1bx", 1}}), 2, true},
      {"split by a slow link", Arrived({{"1;", 1}, {"1c", 300}}), 4, true},
      {"a pause in it", Arrived({{"1", 1}, {"c", 600}}), 1, true},
  };
  for (const Rest& r : sequences) {
    SCOPED_TRACE(r.what);
    bool ended = !r.ended;
    EXPECT_EQ(SequenceRest(r.typed.bytes.data(), r.typed.times.data(), r.typed.bytes.size(), 0, &ended), r.belongs);
    EXPECT_EQ(ended, r.ended);
  }
}

// Pasted text is followed to the end marker, which is left to be decoded
// as the report it is, or to the first pause when the marker never comes.
TEST(KeyDecoder, Pastes) {
  DecodedKey key{};
  EXPECT_EQ(DecodeKey(reinterpret_cast<const UCHAR*>("\x1b[200~"), 6, false, &key), 6U);
  EXPECT_TRUE(key.report && key.pasteStarts);
  key = {};
  EXPECT_EQ(DecodeKey(reinterpret_cast<const UCHAR*>("\x1b[201~"), 6, false, &key), 6U);
  EXPECT_TRUE(key.report && !key.pasteStarts);

  struct Rest {
    const char* what;
    Typed typed;
    long long nowMs;
    std::size_t pasted;
    bool ended;
  };
  // The start marker came at 0.
  const Rest rests[] = {
      {"Esc x y Enter, then the end", Arrived({{"echo hi\x1bxy\r\x1b[201~", 1}}), 5, 11, true},
      {"the end marker at once", Arrived({{"\x1b[201~x", 1}}), 5, 0, true},
      {"the end marker on its way", Arrived({{"ab\x1b[20", 1}}), 5, 2, false},
      {"the end marker on its way, alone", Arrived({{"\x1b[2", 1}}), 5, 0, false},
      {"the end marker late, waited for", Arrived({{"ab\x1b[20", 1}}), 30, 2, false},
      {"the end marker split by a slow link", Arrived({{"ab\x1b[20", 1}, {"1~x", 31}}), 40, 2, true},
      {"what looked like the end marker, then a pause", Arrived({{"ab\x1b[20", 1}}), 600, 6, true},
      {"what looked like the end marker", Arrived({{"ab\x1b[20", 1}, {"x", 31}}), 40, 7, false},
      {"Alt keys and a report in it", Arrived({{"\x1bx\x1b[24;80R\x1b]0;t\x07", 1}}), 5, 16, false},
      {"a stall in it", Arrived({{"ab", 1}, {"cd", 300}}), 400, 4, false},
      {"no end marker, then a pause", Arrived({{"ab", 1}, {"\x1bx", 600}}), 700, 2, true},
  };
  for (const Rest& r : rests) {
    SCOPED_TRACE(r.what);
    bool ended = !r.ended;
    EXPECT_EQ(PasteRest(r.typed.bytes.data(), r.typed.times.data(), r.typed.bytes.size(), 0, r.nowMs, &ended),
              r.pasted);
    EXPECT_EQ(ended, r.ended);
  }
}

}  // namespace
