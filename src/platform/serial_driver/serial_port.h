// SPDX-License-Identifier: MIT
// The serial port's record: the settings in force, the status bits and the
// link word.  Internal to the platform layer; data only -- what the fields
// mean to the driver is said by the files that change them (port_settings.h,
// port_return.h, serial_io.h).
//
// Every open port has a SerialPort in the slot of its handle.  It keeps
// every setting in force (the termios last read back, DTR
// and RTS, the device control block), so that a request that changes
// nothing needs no system call, and the settings can be put on the device
// again if it ever has to be reopened (by the device path kept beside it,
// DevicePath).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/base/os2types.h"
#include "platform/serial_driver/com_packets.h"
#include "platform/serial_driver/device_ops.h"

namespace platform {

// The control block in force from the open until the first set request: one
// second each way, DTR and RTS on, no flow control, wait-for-something reads,
// XON 11h and XOFF 13h.
inline constexpr DeviceControlBlock kDefaultControlBlock{100,  100,  0x01, 0x40, DCB_READ_MODE_WAIT_FOR_SOMETHING,
                                                         0x00, 0x00, 0x11, 0x13};

struct SerialPort {
  std::mutex config;  // serialises set requests; reads and writes never take it

  // Read by DosRead/DosWrite without the lock.
  std::atomic<USHORT> writeTimeoutCs{100};
  std::atomic<USHORT> readTimeoutCs{100};
  std::atomic<BYTE> timeoutFlags{DCB_READ_MODE_WAIT_FOR_SOMETHING};
  std::atomic<BYTE> status{0};  // COM_STATUS_* bits
  // Microseconds one character takes on the line under `applied`; 0 when
  // the speed is not one of the driver's.  Lets a write allow for what
  // still waits in the device's output queue.
  std::atomic<unsigned> charTimeUs{0};
  // The line errors counted when last seen (line_errors.h).
  std::atomic<std::uint64_t> lineErrorsSeen{0};

  // The descriptor number of the port: it stays the same when the device is
  // reopened (the new descriptor is dup3()ed onto it).
  std::atomic<int> fd{-1};
  // State and generation (port_return.h).
  std::atomic<std::uint32_t> link{0};
  // Whether a lost device is let go at once (port_return.h).  Not for a
  // pseudo-terminal: its number would go to the next pair anyone opens,
  // which a path still naming the old number would then find.
  std::atomic<bool> releaseWhenLost{true};

  // Under config: the settings in force, which a reopen puts back.  Set
  // requests while the port is lost change only these.
  termios applied{};
  // Whether `applied` is what the device holds (false after a device took
  // part of a refused change and would not take its old settings back).
  bool appliedOnDevice = false;
  DeviceControlBlock controlBlock = kDefaultControlBlock;
  bool dtrOn = true;
  bool rtsOn = true;
  // Whether the device's DTR and RTS are known to be dtrOn and rtsOn.
  bool linesOnDevice = false;
  // The device's kind (device_ops.h), set when the port is opened, and the
  // kind's own state for the device (nullptr for a kind that has none).
  // Changed under config (the state by a reopen too), read by reads,
  // writes and DosClose without it.
  std::atomic<const DeviceOps*> ops{nullptr};
  std::atomic<void*> state{nullptr};
  // Under config: a device a reopen opened that was not ready yet (a
  // server still silent), kept for the next attempt; -1 and nullptr when
  // there is none (port_return.h).
  int pendingFd = -1;
  void* pendingState = nullptr;

  // Whether what the device takes is kept (port_return.h): when the device
  // now in place came back (monotonic ms), and whether a device was lost
  // soon after it came back with none having lasted since.
  std::atomic<long long> deviceSinceMs{0};
  std::atomic<bool> keptUnsure{false};
};

// The port's kind and its device on the descriptor fd, for a call through
// the kind's table.  Only for a port that has been opened.
inline const DeviceOps& OpsOf(const SerialPort& port) { return *port.ops.load(std::memory_order_acquire); }
inline Device DeviceOf(const SerialPort& port, int fd) {
  return Device{fd, port.state.load(std::memory_order_acquire)};
}

SerialPort& PortAt(std::size_t slot);

// The device path the port was opened by, which a reopen opens again; under
// port.config.  Kept apart from the records, in a table all zeros until a
// port is opened, so that the slots never used cost no memory.
inline constexpr std::size_t kDevicePathSize = 4096;
char* DevicePath(SerialPort& port);

// Records the settings the device holds (applied, appliedOnDevice and the
// character time).  The caller holds port.config.
void SetApplied(SerialPort& port, const termios& t);

// Records settings to be put on the device later (the port is lost).  The
// caller holds port.config.
void StoreSettings(SerialPort& port, const termios& t);

// Sets or clears bits of the port's status byte.
void SetStatus(SerialPort& port, BYTE bits);
void ClearStatus(SerialPort& port, BYTE bits);

}  // namespace platform
