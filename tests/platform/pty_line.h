// A serial line for the driver tests: a pseudo-terminal pair in the state a
// fresh device is in (cooked, echoing), the slave being the port and the
// master the far end the test plays.  Unlike the end-to-end far end, the
// slave is not put in raw mode first, so the driver's own raw mode is what
// the tests see.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/com_driver.h"
#include "platform/files.h"

namespace ptyline {

struct PtyLine {
  int master = -1;
  int slave = -1;  // kept open so the line's settings can be read at any time
  std::string device;

  PtyLine() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) device = name;
  }
  ~PtyLine() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  termios Line() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
  // The far end goes away: every descriptor of the master is closed.
  void Vanish() {
    close(master);
    master = -1;
  }
};

inline constexpr USHORT kPortFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
inline constexpr USHORT kPortMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE;

inline USHORT OpenPort(const std::string& path, HFILE* port) {
  USHORT action = 0;
  return DosOpen(path.c_str(), port, &action, 0, 0, kPortFlags, kPortMode, 0);
}

using Block = std::array<BYTE, 11>;

inline Block ControlBlock(USHORT writeCs, USHORT readCs, BYTE timeoutFlags, BYTE handshake = 0x01,
                          BYTE flow = 0x40) {
  return {static_cast<BYTE>(writeCs & 0xFF), static_cast<BYTE>(writeCs >> 8),
          static_cast<BYTE>(readCs & 0xFF),  static_cast<BYTE>(readCs >> 8),
          handshake, flow, timeoutFlags, 0x00, 0x00, 0x11, 0x13};
}

inline USHORT SetControlBlock(HFILE port, Block block) {
  return DosDevIOCtl(nullptr, block.data(), ASYNC_SETDCBINFO, IOCTL_ASYNC, port);
}

inline constexpr BYTE kNormal = 0x02;
inline constexpr BYTE kWaitForSomething = 0x04;

}  // namespace ptyline
