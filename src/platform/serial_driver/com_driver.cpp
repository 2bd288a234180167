// SPDX-License-Identifier: MIT
// DosDevIOCtl: the seven category-1 requests of the serial driver and the
// output flush.
#include "platform/serial_driver/com_driver.h"

#include <termios.h>

#include <cstring>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/serial_driver/line_errors.h"
#include "platform/serial_driver/line_format.h"
#include "platform/serial_driver/port_settings.h"
#include "platform/serial_driver/serial_io.h"
#include "platform/serial_driver/serial_port.h"
#include "platform/serial_driver/termios_request.h"

using platform::ChangeTermios;
using platform::SerialPort;
using platform::TermiosRequest;

namespace {

// The packets come as raw memory that need not be aligned: each is copied
// into its structure first.
template <typename Packet>
Packet ReadPacket(const void* parms) {
  Packet packet;
  std::memcpy(&packet, parms, sizeof packet);
  return packet;
}

USHORT SetBitRate(SerialPort& port, int fd, const void* parms) {
  if (parms == nullptr) return ERROR_INVALID_PARAMETER;
  const auto speed = platform::BitRateToSpeed(ReadPacket<USHORT>(parms));
  if (!speed) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(port.config);
  return ChangeTermios(port, fd, platform::BitRateRequest(*speed));
}

USHORT SetLine(SerialPort& port, int fd, const void* parms) {
  if (parms == nullptr) return ERROR_INVALID_PARAMETER;
  const auto bits = platform::LineFormatToCflag(ReadPacket<LineCharacteristics>(parms));
  if (!bits) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(port.config);
  return ChangeTermios(port, fd, platform::LineFormatRequest(*bits));
}

USHORT SetModemControl(SerialPort& port, int fd, void* data, const void* parms) {
  if (parms == nullptr) return ERROR_INVALID_PARAMETER;
  const ModemControl masks = ReadPacket<ModemControl>(parms);
  const BYTE on = masks.fbModemOn;
  const BYTE off = masks.fbModemOff;
  if (data != nullptr) std::memset(data, 0, sizeof(USHORT));  // the error word: no modem error
  // Only DTR and RTS exist; a signal may not be raised and dropped at once.
  if ((on & ~(MODEM_DTR | MODEM_RTS)) != 0) return ERROR_INVALID_PARAMETER;
  const BYTE drop = static_cast<BYTE>(~off & (MODEM_DTR | MODEM_RTS));
  if ((on & drop) != 0) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(port.config);
  return platform::SetModemLines(port, fd, on & MODEM_DTR, drop & MODEM_DTR, on & MODEM_RTS, drop & MODEM_RTS);
}

USHORT SetControlBlock(SerialPort& port, int fd, const void* parms) {
  if (parms == nullptr) return ERROR_INVALID_PARAMETER;
  const DeviceControlBlock cb = ReadPacket<DeviceControlBlock>(parms);
  if ((cb.fbTimeout & DCB_READ_MODE_MASK) == 0) return ERROR_INVALID_PARAMETER;  // no read mode
  const BYTE handshake = cb.fbCtlHndShake;
  const BYTE flow = cb.fbFlowReplace;
  const TermiosRequest r =
      platform::FlowControlRequest(platform::FlowFromControlBlock(handshake, flow), cb.bXONChar, cb.bXOFFChar);

  // A block that changes only time-outs and stored fields reaches neither
  // the termios nor the modem lines: both see it is in force already.
  const std::lock_guard<std::mutex> lock(port.config);
  USHORT rc = ChangeTermios(port, fd, r);
  if (rc != 0) return rc;
  const platform::LineMode dtr = platform::DtrModeFromControlBlock(handshake);
  const platform::LineMode rts = platform::RtsModeFromControlBlock(flow);
  rc = platform::SetModemLines(port, fd, dtr == platform::LineMode::On, dtr == platform::LineMode::Off,
                               rts == platform::LineMode::On, rts == platform::LineMode::Off);
  if (rc != 0) return rc;  // flow control is set; the lines are as they were
  port.controlBlock = cb;
  port.writeTimeoutCs.store(cb.usWriteTimeout, std::memory_order_relaxed);
  port.readTimeoutCs.store(cb.usReadTimeout, std::memory_order_relaxed);
  port.timeoutFlags.store(cb.fbTimeout, std::memory_order_relaxed);
  return 0;
}

// The line characteristics in force: the device's own, or while the port is
// lost the stored ones that will be put on it when it is back.
USHORT QueryLine(SerialPort& port, int fd, void* data) {
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(port.config);
  termios t{};
  const USHORT rc = platform::SettingsInForce(port, fd, &t);
  if (rc != 0) return rc;
  const LineQuery answer{platform::LineFormatFromCflag(t.c_cflag), 0};  // no break is ever being sent
  std::memcpy(data, &answer, sizeof answer);
  return 0;
}

USHORT QueryStatus(SerialPort& port, void* data) {
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE status = port.status.load(std::memory_order_relaxed);
  if (platform::LineErrorSinceLastAsked(port)) status |= COM_STATUS_LINE_ERROR;
  std::memcpy(data, &status, 1);
  return 0;
}

USHORT QueryControlBlock(SerialPort& port, void* data) {
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  const std::lock_guard<std::mutex> lock(port.config);
  std::memcpy(data, &port.controlBlock, sizeof port.controlBlock);
  return 0;
}

}  // namespace

USHORT DosDevIOCtl(PVOID pData, PVOID pParms, USHORT usFunction, USHORT usCategory, HFILE hDevice) {
  const auto ref = platform::HandleLookup(hDevice);
  if (!ref) return ERROR_INVALID_HANDLE;
  if (ref->kind != platform::HandleKind::Serial) return ERROR_INVALID_FUNCTION;  // not a serial port
  SerialPort& port = platform::PortAt(ref->slot);
  if (usCategory == IOCTL_GENERAL && usFunction == DEV_FLUSHOUTPUT) return platform::SerialFlushOutput(port, ref->fd);
  if (usCategory != IOCTL_ASYNC) return ERROR_INVALID_CATEGORY;
  switch (usFunction) {
    case ASYNC_SETBAUDRATE: return SetBitRate(port, ref->fd, pParms);
    case ASYNC_SETLINECTRL: return SetLine(port, ref->fd, pParms);
    case ASYNC_SETMODEMCTRL: return SetModemControl(port, ref->fd, pData, pParms);
    case ASYNC_SETDCBINFO: return SetControlBlock(port, ref->fd, pParms);
    case ASYNC_GETLINECTRL: return QueryLine(port, ref->fd, pData);
    case ASYNC_GETCOMMSTATUS: return QueryStatus(port, pData);
    case ASYNC_GETDCBINFO: return QueryControlBlock(port, pData);
    default: return ERROR_INVALID_FUNCTION;
  }
}
