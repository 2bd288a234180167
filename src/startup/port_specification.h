// SPDX-License-Identifier: MIT
// The port specification on the command line: "COMx:baudrate,parity,databits,stopbits".
#pragma once

#include "platform/platform.h"

inline constexpr int kDeviceNameMax = 8;

struct PortSpec {
  char deviceName[kDeviceNameMax + 1];
  USHORT bitRate;
  char parity;
  USHORT dataBits;
  USHORT stopBits;
};

// The name part alone, as ParsePortSpec takes it: upper-cases text in place
// and copies what comes before its first colon (or all of it) into
// deviceName; false when that is empty or longer than kDeviceNameMax.
bool ParsePortName(char* text, char* deviceName);

// Parses the port settings text, upper-casing it in place.  Returns 0 when it
// is valid and all outputs are filled; otherwise the number of the first
// invalid field: 1 device name, 2 bit rate, 3 parity, 4 data bits, 5 stop
// bits.  Prints nothing.
USHORT ParsePortSpec(char* text, char* deviceName, USHORT* bitRate, char* parity, USHORT* dataBits, USHORT* stopBits);
