// SPDX-License-Identifier: MIT
// Runs in the guest of the vm tests: opens a serial port through the
// program's own driver, sends it modem-control (46h) and control-block (53h)
// requests, and after each prints the UART's modem lines as the kernel's
// 8250 driver reports them (/proc/tty/driver/serial), one line per request:
//     <request> rc=<result> lines=<RTS|DTR|...>
//
//     modem_probe DEVICE UART-INDEX REQUEST...
// where REQUEST is m<on><off> (two hex bytes of a 46h packet) or d<hs><flow>
// (the handshake and flow bytes of a 53h block; the rest is the default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {

std::string ModemLines(const std::string& index) {
  std::ifstream serial("/proc/tty/driver/serial");
  std::string line;
  while (std::getline(serial, line)) {
    if (line.rfind(index + ":", 0) != 0) continue;
    const std::size_t rx = line.find(" rx:");
    const std::size_t lines = rx == std::string::npos ? rx : line.find(' ', rx + 1);
    return lines == std::string::npos ? "" : line.substr(lines + 1);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: modem_probe DEVICE UART-INDEX REQUEST...\n");
    return 2;
  }
  HFILE port = 0;
  USHORT action = 0;
  if (DosOpen(argv[1], &port, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, 0) != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::printf("open rc=0 lines=%s\n", ModemLines(argv[2]).c_str());
  for (int i = 3; i < argc; ++i) {
    const char* request = argv[i];
    unsigned a = 0, b = 0;
    if (std::strlen(request) != 5 || std::sscanf(request + 1, "%2x%2x", &a, &b) != 2) {
      std::fprintf(stderr, "bad request %s\n", request);
      return 2;
    }
    USHORT rc = 1;
    if (request[0] == 'm') {
      ModemControl modem{static_cast<BYTE>(a), static_cast<BYTE>(b)};
      USHORT error = 0;
      rc = DosDevIOCtl(&error, &modem, ASYNC_SETMODEMCTRL, IOCTL_ASYNC, port);
    } else if (request[0] == 'd') {
      DeviceControlBlock block{
          100, 100, static_cast<BYTE>(a), static_cast<BYTE>(b), DCB_READ_MODE_WAIT_FOR_SOMETHING, 0, 0, 0x11, 0x13};
      rc = DosDevIOCtl(nullptr, &block, ASYNC_SETDCBINFO, IOCTL_ASYNC, port);
    }
    std::printf("%s rc=%u lines=%s\n", request, rc, ModemLines(argv[2]).c_str());
  }
  std::fflush(stdout);
  return DosClose(port) == 0 ? 0 : 1;
}
