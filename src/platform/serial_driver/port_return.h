// SPDX-License-Identifier: MIT
// The serial port going away and coming back: the only code that declares
// the port lost, keeps its settings while it is gone, reopens the device and
// puts the settings back.  Internal to the platform layer.
//
// When the port's device fails (an I/O error, a hang-up, the adapter pulled
// out) the port is *lost*: its descriptor number is kept, but the failed
// device behind it is swapped for a placeholder (the read end of a pipe
// whose write end is closed: reads see the end, writes fail, poll reports a
// hang-up at once), which lets the kernel free the old device (a USB adapter
// plugged in again only gets its old name back once every descriptor of the
// old one is closed).  A pseudo-terminal is the exception: it is kept until
// the port is back, because a freed pseudo-terminal number goes to the next
// pair anyone opens, and a path that still names it would then lead to an
// unrelated line.  The screen shows once
//     "\r\nVeltrax: port lost; waiting for it to come back\r\n"
// and a platform thread of its own, started at the first loss, tries about
// twice a second (every kReopenIntervalMs) to open the same device path
// again, exclusively as DosOpen does.  The attempts run there rather than in
// the reads and writes because while a prompt is shown nobody reads the
// port.  When the device opens, every setting in force is put on it (bit
// rate, line format, flow control, DTR/RTS; the control block's time-outs
// and read mode never left the driver), the new descriptor is dup3()ed onto
// the port's number -- so the handle table and every thread that holds the
// number go on with the new device -- and the screen shows
//     "\r\nVeltrax: port is back\r\n"
// or, when the new device did not take some setting,
//     "\r\nVeltrax: port is back; it refused the line format\r\n"
// (naming each of: bit rate, line format, flow control, modem lines,
// exclusive use).  A device that opens but is not ready to be asked yet (a
// server that took the connection and says nothing, one still starting) is
// not one that refuses: it is kept, not closed, and asked again at each
// attempt until it answers or goes away; the port stays lost meanwhile.
// Both notices are posted to the screen's notice queue
// (screen.h) and written by that same thread, holding no lock, once no line
// is being typed.
//
// While the port is lost, reads and writes wait for it to come back within
// their time-outs (never on the descriptor: poll goes on waiting on the file
// it started with even after dup3 replaced it, so a wait must not span a
// swap), set requests store their settings (port_settings.h), and queries
// answer from the stored settings.
//
// A device lost within kBriefDeviceMs of coming back (a server that takes
// each connection only to drop it) has kept nothing of what it took:
// from then on what the port takes counts as kept only once a device has
// lasted that long (PortKeepsWrites), so that an upload into such a line
// stops after its minute as on a line that takes nothing.
//
// The link word (SerialPort::link) holds the state and a generation count
// (platform.h).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstdint>

namespace platform {

struct SerialPort;

enum class PortState : std::uint32_t {
  Closed = 0,  // no open port in the slot (or DosClose has begun)
  Open = 1,    // the descriptor is the device
  Lost = 2,    // the device failed; the descriptor is the placeholder
  Busy = 3,    // the descriptor is being swapped right now
};

// The state and generation of a port, read at one moment.
struct PortLink {
  PortState state;
  std::uint32_t generation;
};

PortLink LoadLink(const SerialPort& port);

// Whether set requests and queries should work on the stored settings only.
bool PortIsLost(const SerialPort& port);

// SerialOpen, once the device is set up: the port is Open on fd under a
// generation no earlier failure report can match.
void PortAttach(SerialPort& port, int fd);

// Declares the port lost: a read, write or request saw the device of
// `generation` fail.  The first report of a generation makes the port lost
// (notice, placeholder, reopen attempts); later ones and reports about an
// earlier device change nothing.  Returns whether the port is lost now:
// false when it is open on a newer device (try again) or closed.  Writes
// nothing to the screen itself, so it may be called with port.config held.
bool DeclarePortLost(SerialPort& port, std::uint32_t generation);

// Waits, without touching the descriptor, until the port is open again
// (true) or the monotonic clock passes deadlineMs or the port is closed
// (false).
bool PortWaitForReturn(SerialPort& port, long long deadlineMs);

// Closes the device a reopen kept for its next attempt, if any; the caller
// holds port.config.
void DropPendingDevice(SerialPort& port);

// How long a device must last for what it took to count as kept.
inline constexpr long long kBriefDeviceMs = 10000;

// Whether what the port's device takes now is kept: true, unless a device
// was lost within kBriefDeviceMs of coming back and the device now in place
// has not yet lasted that long.  The device the port was opened with counts
// as one that has lasted.
bool PortKeepsWrites(SerialPort& port);

// DosClose, before it closes the descriptor: ends every reopen of the port.
// Waits at most briefly for a descriptor swap in progress.  Returns whether
// the port was lost (its descriptor is then the placeholder, not a
// terminal).
bool PortDetach(SerialPort& port);

}  // namespace platform
