// SPDX-License-Identifier: MIT
// The operations of a kind of device, as the generic port code calls them.
// Internal to the platform layer.
//
// A port holds a device of one kind: a pointer to the kind's table below
// (DeviceOps) and the kind's own state for that device (a void pointer only
// the kind's own files look into; nullptr for a kind that needs none).  The
// generic port code -- open and release (serial_open.h), reads and writes
// (serial_io.h), the settings gateway and the modem lines
// (port_settings.h), line errors (line_errors.h), loss and return
// (port_return.h) -- calls the device through its table and never asks
// which kind it holds.  Each kind fills one table in a file of its own:
//   tty_kind.cpp      terminal devices: ttyS, ttyUSB, ttyACM, and
//                     pseudo-terminals (a table of their own: no line, and
//                     kept while lost)
//   rfc2217_kind.cpp  a line on a serial device server (rfc2217://)
//   socket_kind.cpp   a stream with no line behind it (socket://, unix:)
// and the kind of a path is found by device_kinds.h.  A table names every
// operation (designated initializers), so that none is left out unseen.
//
// Every operation gets the device as a Device: the port's descriptor and
// the kind's state.  The descriptor is the port's own number (a reopen
// dup3()s the new device onto it); the state is the one in force when the
// caller loaded it, which the kind keeps valid until it is handed to
// dropState.  None of the operations touches the port record; what a
// failure means (a lost port, a refusal) is for the generic code to decide,
// from the DeviceTrouble or errno they report.
//
// Which operations may run at once: read (with waitReadable and
// waitAndRead) and write may
// run on two threads at once, and beside any other operation; outq, drain and flush are called
// by writers and by the holder of the port's settings lock; changeSettings,
// readSettings, putModemLines and setUp are called with the settings lock
// held (port.config), so never two at once for one port.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/base/give_way.h"
#include "platform/base/io.h"
#include "platform/base/os2types.h"
#include "platform/base/readable_wait.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {

// The most a port's writer keeps between itself and the wire: about a
// UART's buffer (a USB adapter's is 256 to 640 bytes), so that an abort
// has little to discard and a settings change little to wait for.
inline constexpr int kWriterBound = 512;

// The errors by which a device says it is gone (EIO, ENXIO, ENODEV).
bool DeviceGone(int err);

// What went wrong with the device itself during a request.
enum class DeviceTrouble {
  None,   // nothing: a nonzero result is a plain refusal
  Gone,   // the device failed (DeviceGone, or the connection ended)
  Mixed,  // it took part of a refused change and would not take its old settings back
};

// What a device did not take of the settings put on it.
struct Refusals {
  bool bitRate = false;
  bool lineFormat = false;
  bool flowControl = false;
  bool modemLines = false;
  bool exclusive = false;  // TIOCEXCL
};

// One device as the port holds it.
struct Device {
  int fd;       // the port's descriptor
  void* state;  // the kind's own, or nullptr
};

struct DeviceOps {
  // The kind's name, for diagnostics ("tty", "pty", "rfc2217").
  const char* name;
  // Whether the settings and modem lines reach a line that Veltrax sets
  // (false: the device takes every setting as given, parity and any data
  // bits too, and nothing on any wire changes).
  bool setsRealLine;
  // Whether the termios the port record keeps is exactly what the device
  // holds, so that a request already honoured by it needs no call.  False
  // for a kind whose settings are compared part by part with what it
  // answered (a device server).
  bool recordIsExact;
  // Whether a lost device is let go at once rather than kept until it is
  // back (port_return.h: a pseudo-terminal is kept).
  bool releaseWhenLost;

  // Opens a device of this kind named by path, within waitMs where the
  // kind has to wait for an answer (a server): the reopen of a lost port,
  // and the first open of a kind that opens itself (device_kinds.h).
  // Returns the descriptor (non-blocking, close-on-exec), with the kind's
  // state in *state and, where the kind learns them by opening, the
  // settings it holds in *inForce; -1 when the device is not (yet) there,
  // with *state nullptr.
  int (*open)(const char* path, int waitMs, void** state, termios* inForce);

  // Makes a freshly opened device the port at its first open: raw mode,
  // DTR and RTS raised, exclusive use where the kind has it.  On entry
  // *inForce holds what open reported (if anything); on success it holds
  // the settings in force and *linesOn whether DTR and RTS are known to be
  // up.  Nonzero when the device cannot be the port (the device is then
  // left as it was found, as far as it lets itself be).
  USHORT (*setUp)(Device dev, cc_t xon, cc_t xoff, termios* inForce, bool* linesOn);

  // Puts every setting of t and the DTR/RTS state on a fresh open of a
  // lost port's device.  ERROR_NOT_READY when the device is there but not
  // ready to be asked yet (a server that took the connection and is still
  // silent): it is kept, and asked again at the next attempt.  Other
  // nonzero results: the device cannot be used (it is let go).  Otherwise
  // 0, with what it refused in *refused and its settings now in *inForce.
  USHORT (*putSettings)(Device dev, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused, termios* inForce);

  // Takes exclusive use of a device that has just become the port again;
  // false when it refuses (the port is used all the same).
  bool (*claim)(Device dev);

  // DosClose of the port, before the descriptor is closed: undoes what
  // setUp/claim took (exclusive use), unless the port is lost (its
  // descriptor is then a placeholder), and lets the state go.  0, or the
  // error DosClose reports.
  USHORT (*release)(Device dev, bool lost);

  // Lets go of a state that no port uses any more (a failed reopen
  // attempt's, one a reopen replaced, a slot opened afresh).  nullptr is
  // nothing to let go.
  void (*dropState)(void* state);

  // One read(2) or write(2) of the port's data, with its result and errno
  // (EAGAIN when nothing is there or no room is free; 0 from read or an
  // error such as EIO when the device has failed or the connection
  // ended).  They never wait.
  ssize_t (*read)(Device dev, void* buf, std::size_t n);
  ssize_t (*write)(Device dev, const void* buf, std::size_t n);

  // Waits until a read would find something (or the device's end), as
  // WaitReadable (readable_wait.h) on the descriptor with its wake
  // descriptor does, until the monotonic clock reads untilMs; generation is
  // the device's, the key of the waiting thread's set.  The port's reader
  // waits here between its reads.
  WaitResult (*waitReadable)(Device dev, std::uint32_t generation, long long untilMs, int wakeFd);

  // The wait and read of a read that returns as soon as anything is there
  // (wait-for-something mode) and has found nothing yet: waits, as
  // waitReadable does (until untilMs; ending early when giveWay is asked,
  // Woken), for something to read, and reads up to n bytes of it into buf.
  // Ready with *got > 0: bytes read.  Ready with *got 0: nothing after all,
  // or a pause the kind makes (at most a fraction of a second) so that the
  // caller looks at the port again before it calls once more.  Hangup when
  // the device failed or hung up.  A kind whose descriptor can block in
  // read() does the wait and the read in that one call (WaitThenRead below
  // otherwise).
  WaitResult (*waitAndRead)(Device dev, std::uint32_t generation, long long untilMs, GiveWayScope* giveWay, void* buf,
                            std::size_t n, std::size_t* got);

  // The port is lost and its device let go (port_return.h): the holds on
  // the device besides the port's descriptor (the reading threads' own
  // descriptions of a terminal) are pointed at placeholder, so that nothing
  // keeps the failed device open.  A kind with none does nothing.
  void (*letGoOfHolds)(Device dev, int placeholder);

  // The bytes written and not yet on the wire, as far as the kind can
  // tell (a terminal's TIOCOUTQ); 0 when it cannot tell.  The port's
  // writer keeps this at most kWriterBound (serial_io.h).
  int (*outq)(Device dev);

  // Waits until what was written before the call has left for the wire,
  // for as long as the device goes on taking it: gives up once the queue
  // has not shrunk for stallMs (a line held by flow control).  True when
  // all of it has left (or the kind has nothing of its own to wait for).
  bool (*drain)(Device dev, int stallMs);

  // Discards what was written and has not yet left: a terminal's output
  // queue (tcflush TCOFLUSH), a server's transmit buffer.  False when the
  // kind cannot discard (what is queued then still goes out).
  bool (*flush)(Device dev);

  // The device step of the termios gateway (port_settings.h): the request
  // on top of `current` (the settings the record keeps), applied as far as
  // it changes what the device holds, checked, and undone when the device
  // did not take all of it (nonzero; *trouble Mixed when it would not take
  // its old settings back, Gone when it failed).  On success *inForce holds
  // the settings now in force.
  USHORT(*changeSettings)
  (Device dev, const termios& current, const TermiosRequest& request, termios* inForce, DeviceTrouble*);

  // The settings in force into *t: the device's own, or `recorded` (what
  // the record keeps) for a kind whose settings are what it answered.
  USHORT (*readSettings)(Device dev, const termios& recorded, termios* t, DeviceTrouble* trouble);

  // Raises and drops DTR and RTS as asked, leaving a line neither raised
  // nor dropped as it is.  A device without modem lines succeeds and
  // changes nothing.
  USHORT (*putModemLines)(Device dev, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts, DeviceTrouble* trouble);

  // The line errors (break, framing, parity, overrun) counted since the
  // device was opened, into *count; false when it keeps no count.
  bool (*lineErrors)(Device dev, std::uint64_t* count);
};

// waitReadable for a kind whose descriptor alone says when a read finds
// something.
inline WaitResult WaitOnDescriptor(Device dev, std::uint32_t generation, long long untilMs, int wakeFd) {
  return WaitReadable(dev.fd, generation, untilMs, wakeFd);
}

// letGoOfHolds for a kind that keeps no hold of its own on the device.
inline void NoHolds(Device dev, int placeholder) {
  (void)dev;
  (void)placeholder;
}

// waitAndRead for a kind that waits with its waitReadable, then reads with
// its read.
template <auto Wait, auto Read>
WaitResult WaitThenRead(Device dev, std::uint32_t generation, long long untilMs, GiveWayScope* giveWay, void* buf,
                        std::size_t n, std::size_t* got) {
  *got = 0;
  const WaitResult w = Wait(dev, generation, untilMs, giveWay->fd());
  if (w != WaitResult::Ready) return w == WaitResult::Failed ? WaitResult::Hangup : w;
  for (;;) {
    const ssize_t r = Read(dev, buf, n);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return WaitResult::Ready;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitResult::Ready;  // nothing after all
    return WaitResult::Hangup;  // the end (0), or an error: the device failed
  }
}

}  // namespace platform
