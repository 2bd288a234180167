// SPDX-License-Identifier: MIT
#include "serial/port_config.h"

#include "serial/com_handle.h"

namespace {

// Parity letter -> line-characteristics code.
BYTE ParityCode(USHORT letter) {
  switch (letter) {
    case 'O': return PARITY_ODD;
    case 'E': return PARITY_EVEN;
    case 'M': return PARITY_MARK;
    case 'S': return PARITY_SPACE;
    default: return PARITY_NONE;  // N; start-up has rejected every other letter
  }
}

// The terminal's control block: one-second time-outs, DTR and RTS on, no
// flow control, reads that return as soon as anything has arrived.
constexpr DeviceControlBlock kTerminalDcb = {
    100, 100, 0x01, 0x40, DCB_READ_MODE_WAIT_FOR_SOMETHING, 0x00, 0x00, 0x11, 0x13,
};

}  // namespace

USHORT ConfigurePort(USHORT bitRate, USHORT parity, USHORT dataBits, USHORT stopBits) {
  USHORT rate = bitRate;
  if (DosDevIOCtl(nullptr, &rate, ASYNC_SETBAUDRATE, IOCTL_ASYNC, ComHandle) != 0) {
    StdErrPrintf("\nBitrate error");
    return 1;
  }

  LineCharacteristics line{static_cast<BYTE>(dataBits & 0xFF), ParityCode(parity),
                           static_cast<BYTE>(stopBits == 2 ? STOP_BITS_TWO : STOP_BITS_ONE)};
  if (DosDevIOCtl(nullptr, &line, ASYNC_SETLINECTRL, IOCTL_ASYNC, ComHandle) != 0) {
    StdOutLine("Line characteristics error");
    return 1;
  }

  ModemControl modem{MODEM_DTR | MODEM_RTS, 0xFF};
  USHORT modemError = 0;  // the driver may report into it; not read
  if (DosDevIOCtl(&modemError, &modem, ASYNC_SETMODEMCTRL, IOCTL_ASYNC, ComHandle) != 0) {
    StdOutLine("Modem control error");
    return 1;
  }

  DeviceControlBlock dcb = kTerminalDcb;
  if (DosDevIOCtl(nullptr, &dcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle) != 0) {
    StdOutLine("Device control block error");
    return 1;
  }
  return 0;
}
