// SPDX-License-Identifier: MIT
// What /proc/tty and /sys say about a character device: whether it is a
// terminal, which driver serves it, whether a serial port has a UART behind
// it.  Internal to the platform layer; reads only, opens no device.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>

#include <cstddef>

namespace platform {

// Whether device (a character device's number) belongs to a terminal
// driver (/proc/tty/drivers).  On true, driver holds that driver's name
// ("usbserial", "pty_slave", ...).  Without /proc/tty/drivers every
// character device counts as a terminal (driver "").
bool IsTerminalDevice(dev_t device, char* driver, std::size_t driverSize);

// The name of the kernel driver bound to the device's hardware (ftdi_sio,
// cdc_acm, serial8250, ...), found through /sys/dev/char; false when /sys
// shows none (a pseudo-terminal has no hardware).
bool HardwareDriverOf(dev_t device, char* driver, std::size_t driverSize);

// Whether the device is a serial port whose driver found no UART at its
// address (its port type in /sys reads 0).  Devices without a port type
// (USB adapters, pseudo-terminals) are never without one.
bool HasNoUart(dev_t device);

}  // namespace platform
