// SPDX-License-Identifier: MIT
#include "startup/port_specification.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::array<long, 6> kBitRates = {300, 1200, 2400, 4800, 9600, 19200};
constexpr std::size_t kBitRateFieldMax = 7;

// A field runs up to the next delimiter or the end of the text.
struct Field {
  const char* text;
  std::size_t length;
};

// Cuts the field at *cursor and moves the cursor past its delimiter; at the
// end of the text every further field is empty.  Every field ends at one
// character, so the field is measured here: the C library's strcspn lies
// apart from everything else the program calls, and its one call at start
// would keep a stretch of the library's code resident for the whole session.
Field NextField(const char*& cursor, char delimiter) {
  std::size_t length = 0;
  while (cursor[length] != '\0' && cursor[length] != delimiter) ++length;
  Field field{cursor, length};
  cursor += length;
  if (*cursor != '\0') ++cursor;
  return field;
}

// Decimal conversion of the field's leading number: blanks and tabs, one
// optional sign, then digits up to the first other character; 0 without
// digits.  The field is at most seven characters, so this cannot overflow.
long LeadingNumber(Field field) {
  std::size_t i = 0;
  while (i < field.length && (field.text[i] == ' ' || field.text[i] == '\t')) ++i;
  bool negative = false;
  if (i < field.length && (field.text[i] == '+' || field.text[i] == '-')) negative = field.text[i++] == '-';
  long value = 0;
  for (; i < field.length && field.text[i] >= '0' && field.text[i] <= '9'; ++i)
    value = value * 10 + (field.text[i] - '0');
  return negative ? -value : value;
}

char LastChar(Field field) { return field.text[field.length - 1]; }

}  // namespace

bool ParsePortName(char* text, char* deviceName) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  const char* cursor = text;
  const Field name = NextField(cursor, ':');
  if (name.length == 0 || name.length > kDeviceNameMax) return false;
  std::memcpy(deviceName, name.text, name.length);
  deviceName[name.length] = '\0';
  return true;
}

USHORT ParsePortSpec(char* text, char* deviceName, USHORT* bitRate, char* parity, USHORT* dataBits, USHORT* stopBits) {
  if (!ParsePortName(text, deviceName)) return 1;
  const char* cursor = text;
  NextField(cursor, ':');  // the name, taken above

  const Field rate = NextField(cursor, ',');
  if (rate.length == 0 || rate.length > kBitRateFieldMax) return 2;
  const long value = LeadingNumber(rate);
  bool known = false;
  for (long r : kBitRates) known = known || r == value;
  if (!known) return 2;
  *bitRate = static_cast<USHORT>(value);

  const Field par = NextField(cursor, ',');
  if (par.length == 0 || std::strchr("NOEMS", LastChar(par)) == nullptr) return 3;
  *parity = LastChar(par);

  const Field data = NextField(cursor, ',');
  if (data.length == 0) return 4;
  const int bits = LastChar(data) - '0';
  if (bits < 5 || bits > 8) return 4;
  *dataBits = static_cast<USHORT>(bits);

  const Field stop = NextField(cursor, ',');
  if (stop.length == 0) return 5;
  const int stops = LastChar(stop) - '0';
  if (stops != 1 && stops != 2) return 5;
  *stopBits = static_cast<USHORT>(stops);
  return 0;
}
