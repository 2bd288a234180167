// SPDX-License-Identifier: MIT
// The port settings text, parsed on its own: each accepted text with the
// settings it gives, each refused one with the field it is refused for.
// The quirks are the parser's as users know it: the text is taken in upper
// case; parity, data and stop bits are judged by their field's last
// character; the bit rate by its leading decimal number (blanks and a sign
// allowed, at most seven characters); fields after the stop bits are
// ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/port_specification.h"

namespace {

struct SpecCase {
  const char* text;
  USHORT result;  // 0, or the first invalid field: 1 name, 2 rate, 3 parity, 4 data, 5 stop
  const char* device = "";
  USHORT bitRate = 0;
  char parity = 0;
  USHORT dataBits = 0;
  USHORT stopBits = 0;
};

TEST(PortSpecification, Table) {
  const std::vector<SpecCase> cases = {
      {"COM1:9600,N,8,1", 0, "COM1", 9600, 'N', 8, 1},
      {"com2:2400,n,8,2", 0, "COM2", 2400, 'N', 8, 2},
      {"ttyUSB0:300,e,7,1", 0, "TTYUSB0", 300, 'E', 7, 1},
      {"COM1:1200,O,5,1", 0, "COM1", 1200, 'O', 5, 1},
      {"COM1:4800,M,6,2", 0, "COM1", 4800, 'M', 6, 2},
      {"COM1:19200,S,8,1", 0, "COM1", 19200, 'S', 8, 1},
      {"ABCDEFGH:2400,N,8,1", 0, "ABCDEFGH", 2400, 'N', 8, 1},
      // The bit rate's leading number.
      {"COM1:9600X,N,8,1", 0, "COM1", 9600, 'N', 8, 1},
      {"COM1:0019200,N,8,1", 0, "COM1", 19200, 'N', 8, 1},
      {"COM1: +1200,N,8,1", 0, "COM1", 1200, 'N', 8, 1},
      {"COM1:\t4800,N,8,1", 0, "COM1", 4800, 'N', 8, 1},
      {"COM1:00019200,N,8,1", 2},  // eight characters
      {"COM1:-9600,N,8,1", 2},
      {"COM1:110,N,8,1", 2},
      {"COM1:38400,N,8,1", 2},
      {"COM1:115200,N,8,1", 2},
      {"COM1:,N,8,1", 2},
      {"COM1:X9600,N,8,1", 2},
      // The last character of parity, data and stop bits.
      {"COM1:4800,EVEN,8,1", 0, "COM1", 4800, 'N', 8, 1},
      {"COM1:4800,NONE,8,1", 0, "COM1", 4800, 'E', 8, 1},
      {"COM1:4800,ODD,8,1", 3},
      {"COM1:4800,X,8,1", 3},
      {"COM1:4800,,8,1", 3},
      {"COM1:4800,N,18,1", 0, "COM1", 4800, 'N', 8, 1},
      {"COM1:4800,N,4,1", 4},
      {"COM1:4800,N,9,1", 4},
      {"COM1:4800,N,,1", 4},
      {"COM1:4800,N,8,12", 0, "COM1", 4800, 'N', 8, 2},
      {"COM1:4800,N,8,1.5", 5},
      {"COM1:4800,N,8,3", 5},
      {"COM1:4800,N,8,0", 5},
      {"COM1:4800,N,8,2,IGNORED", 0, "COM1", 4800, 'N', 8, 2},
      // Missing fields and the name.
      {"COM1:4800,N,8", 5},
      {"COM1:4800,N", 4},
      {"COM1:4800", 3},
      {"COM1", 2},
      {"", 1},
      {":9600,N,8,1", 1},
      {"ABCDEFGHI:2400,N,8,1", 1},
      {"A,B:2400,N,8,1", 0, "A,B", 2400, 'N', 8, 1},  // the name runs to the colon, a comma in it too
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(std::string("[") + c.text + "]");
    std::string text = c.text;
    char device[kDeviceNameMax + 1] = "unset";
    USHORT bitRate = 0;
    char parity = 0;
    USHORT dataBits = 0;
    USHORT stopBits = 0;
    const USHORT result = ParsePortSpec(text.data(), device, &bitRate, &parity, &dataBits, &stopBits);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) continue;
    EXPECT_STREQ(device, c.device);
    EXPECT_EQ(bitRate, c.bitRate);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(dataBits, c.dataBits);
    EXPECT_EQ(stopBits, c.stopBits);
  }
}

// The text is upper-cased where it stands, all of it.
TEST(PortSpecification, UpperCasesTheTextInPlace) {
  std::string text = "ttyacm0:9600,n,8,1,rest";
  char device[kDeviceNameMax + 1] = "";
  USHORT bitRate = 0, dataBits = 0, stopBits = 0;
  char parity = 0;
  ASSERT_EQ(ParsePortSpec(text.data(), device, &bitRate, &parity, &dataBits, &stopBits), 0);
  EXPECT_EQ(text, "TTYACM0:9600,N,8,1,REST");
}

}  // namespace
