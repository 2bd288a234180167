// SPDX-License-Identifier: MIT
#include "platform/serial_driver/serial_port.h"

#include <array>

#include "platform/base/handles.h"
#include "platform/serial_driver/line_format.h"

namespace platform {
namespace {

std::array<SerialPort, kHandleSlots> g_ports;
std::array<std::array<char, kDevicePathSize>, kHandleSlots> g_paths{};

}  // namespace

SerialPort& PortAt(std::size_t slot) { return g_ports[slot]; }

// The record's position in g_ports picks the path, so port must be an element of that table.
char* DevicePath(SerialPort& port) { return g_paths[static_cast<std::size_t>(&port - g_ports.data())].data(); }

void SetApplied(SerialPort& port, const termios& t) {
  port.applied = t;
  port.appliedOnDevice = true;
  port.charTimeUs.store(CharacterTimeUs(t), std::memory_order_relaxed);
}

void StoreSettings(SerialPort& port, const termios& t) {
  SetApplied(port, t);
  // Must follow SetApplied, which sets the flag to true.
  port.appliedOnDevice = false;
}

// One atomic step, so concurrent changes to other bits survive.
void SetStatus(SerialPort& port, BYTE bits) { port.status.fetch_or(bits, std::memory_order_relaxed); }

void ClearStatus(SerialPort& port, BYTE bits) {
  // Every read and write that moves bytes clears the device error, which is
  // nearly always clear already: a look costs no locked operation.
  if ((port.status.load(std::memory_order_relaxed) & bits) == 0) return;
  port.status.fetch_and(static_cast<BYTE>(~bits), std::memory_order_relaxed);
}

}  // namespace platform
