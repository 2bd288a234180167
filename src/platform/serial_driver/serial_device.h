// SPDX-License-Identifier: MIT
// The serial device itself: opening it, exclusive use, settings set and
// read back, the modem lines.  Internal to the platform layer.  Works on a
// bare descriptor and knows nothing of the port record or of a lost port:
// what a failure means is for the callers (port_settings.h, port_return.h)
// to decide; these only say whether the device is gone.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>
#include <termios.h>

#include "platform/base/os2types.h"
#include "platform/serial_driver/device_ops.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {

// Reads the settings in force into *t; on failure notes in *trouble whether
// the device is gone.
bool ReadDeviceTermios(int fd, termios* t, DeviceTrouble* trouble);

// The one termios change of a device: reads the current settings, applies
// the request, reads them back, and when the device did not take all of it
// puts the previous settings back and returns nonzero.  A request already
// in force is not set again (a real UART driver reprograms the chip on every
// tcsetattr, which can upset a byte being received).  On success *inForce
// holds the settings read back.
USHORT ChangeDeviceTermios(int fd, const TermiosRequest& request, termios* inForce, DeviceTrouble* trouble);

// Sets DTR and RTS as asked, leaving a line neither raised nor dropped as
// it is.  A device without modem lines (a pseudo-terminal) succeeds and
// changes nothing.
USHORT PutModemLines(int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts, DeviceTrouble* trouble);

// The number N in /dev/pts/N of a Unix98 pseudo-terminal slave's device
// number; -1 when the number is no such slave's.
long PtySlaveIndex(dev_t device);

// Whether fd is a pseudo-terminal (Unix98 slave).
bool IsPseudoTerminal(int fd);

// Makes a freshly opened terminal device ready to be the port: the raw mode
// (RawModeRequest with the XON/XOFF characters given) from its current
// settings, DTR and RTS raised, then (ClaimDevice) TIOCEXCL on a real
// device so that no other open of it succeeds.  A pseudo-terminal is held
// by the caller's exclusive flock alone: its flag would outlive a holder
// killed with SIGKILL.  A device whose flag another program has set is
// refused (ERROR_SHARING_VIOLATION), also for root, whom the kernel lets
// past it.  On failure the device's termios is put back as it was
// found: a refused raw mode gives the change's own result, a refusal after
// it ERROR_OPEN_FAILED, or ERROR_WRITE_FAULT when the device will not even
// take its old settings back.  On success *inForce holds the
// settings read back.
USHORT SetUpDevice(int fd, cc_t xon, cc_t xoff, termios* inForce);

// Undoes SetUpDevice's TIOCEXCL (a pseudo-terminal has none), so that the
// device can be opened again, and puts back the read timing (VMIN, VTIME)
// the device had when SetUpDevice found it: the raw mode's bound on a
// blocking read is the port's own, not the device's next user's (a program
// that reads it after us with VMIN 0 would take the first quiet 0.2 s for
// its end).  A device that failed takes its flag with it once its last
// descriptor closes: 0 then too.
USHORT ReleaseDevice(int fd);

// Sets TIOCEXCL on a device that is the port now (not on a pseudo-terminal,
// see SetUpDevice); false when it refuses.
bool ClaimDevice(int fd);

// Opens a device path again as DosOpen opens the port: read-write, not as
// the controlling terminal, without waiting for carrier, close-on-exec, a
// terminal device, held by a non-blocking exclusive flock, and not hung up.
// Returns the descriptor, or -1 when the device is not (yet) there.
int OpenDeviceAgain(const char* path);

// Puts the settings t (raw mode, then bit rate, line format, flow control
// one by one) and the DTR/RTS state on fd, a fresh open of a device.
// Returns nonzero when the device cannot be used at all (it failed, or
// refused raw mode); otherwise 0, with what it refused in *refused and its
// settings now in *inForce.
USHORT PutSettings(int fd, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce);

}  // namespace platform
