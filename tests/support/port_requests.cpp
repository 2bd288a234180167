// SPDX-License-Identifier: MIT
#include "support/port_requests.h"

#include <gtest/gtest.h>

namespace vtest {

// Wraps the driver calls so that a test passes plain values and gets the driver's result code
// back. The setters hand DosDevIOCtl their local copy as the second argument; the status query
// passes its result buffer as the first.
USHORT OpenPort(const std::string& path, HFILE* port) {
  constexpr USHORT kFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
  constexpr USHORT kMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE;
  USHORT action = 0;
  return DosOpen(path.c_str(), port, &action, 0, 0, kFlags, kMode, 0);
}

USHORT SetRate(HFILE port, USHORT rate) { return DosDevIOCtl(nullptr, &rate, ASYNC_SETBAUDRATE, IOCTL_ASYNC, port); }

USHORT SetLine(HFILE port, BYTE dataBits, BYTE parity, BYTE stopBits) {
  LineCharacteristics line{dataBits, parity, stopBits};
  return DosDevIOCtl(nullptr, &line, ASYNC_SETLINECTRL, IOCTL_ASYNC, port);
}

BYTE PortStatus(HFILE port) {
  BYTE status = 0;
  EXPECT_EQ(DosDevIOCtl(&status, nullptr, ASYNC_GETCOMMSTATUS, IOCTL_ASYNC, port), 0);
  return status;
}

Block ControlBlock(USHORT writeCs, USHORT readCs, BYTE timeoutFlags, BYTE handshake, BYTE flow) {
  // The block's order differs from the parameters': timeoutFlags, passed third, is stored fifth,
  // after handshake and flow.
  return {writeCs, readCs, handshake, flow, timeoutFlags, 0x00, 0x00, 0x11, 0x13};
}

USHORT SetControlBlock(HFILE port, Block block) {
  return DosDevIOCtl(nullptr, &block, ASYNC_SETDCBINFO, IOCTL_ASYNC, port);
}

}  // namespace vtest
