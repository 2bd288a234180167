// The serial port's state and the one way its terminal settings change.
// Internal to the platform layer.
//
// Every open port has a SerialPort in the slot of its handle.  It keeps the
// device path and every setting in force (the termios last applied, DTR and
// RTS, the device control block), so that the settings can be put on the
// device again if it ever has to be reopened.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/os2types.h"

namespace platform {

inline constexpr std::size_t kControlBlockSize = 11;
using ControlBlock = std::array<BYTE, kControlBlockSize>;

// Offsets in a control block.
inline constexpr std::size_t kCbWriteTimeout = 0;  // USHORT, little-endian
inline constexpr std::size_t kCbReadTimeout = 2;   // USHORT, little-endian
inline constexpr std::size_t kCbHandshake = 4;
inline constexpr std::size_t kCbFlow = 5;
inline constexpr std::size_t kCbTimeoutFlags = 6;
inline constexpr std::size_t kCbXon = 9;
inline constexpr std::size_t kCbXoff = 10;

// Time-out flag bits.
inline constexpr BYTE kTimeoutInfiniteWrite = 0x01;
inline constexpr BYTE kReadModeMask = 0x06;
inline constexpr BYTE kReadModeNormal = 0x02;
inline constexpr BYTE kReadModeWaitForSomething = 0x04;
inline constexpr BYTE kReadModeNoWait = 0x06;

// The control block in force from the open until the first set request: one
// second each way, DTR and RTS on, no flow control, wait-for-something reads,
// XON 11h and XOFF 13h.
inline constexpr ControlBlock kDefaultControlBlock{100, 0, 100, 0, 0x01, 0x40, 0x04,
                                                   0x00, 0x00, 0x11, 0x13};

// What a termios change asks for: within each mask, the bits wanted; a speed
// when the speed changes; up to four control characters.
struct TermiosRequest {
  tcflag_t iflagMask = 0, iflagBits = 0;
  tcflag_t oflagMask = 0, oflagBits = 0;
  tcflag_t cflagMask = 0, cflagBits = 0;
  tcflag_t lflagMask = 0, lflagBits = 0;
  bool setSpeed = false;
  speed_t speed = B0;
  struct ControlChar {
    int index;
    cc_t value;
  };
  std::array<ControlChar, 4> cc{};
  std::size_t ccCount = 0;
};

// The settings current with the request applied (pure).
termios ApplyTermiosRequest(const termios& current, const TermiosRequest& request);

// Whether the settings read back hold everything the request asked (pure).
bool TermiosRequestHonoured(const termios& actual, const TermiosRequest& request);

// The raw mode of the port (see SerialOpen), as a change of the device's
// own settings.
TermiosRequest RawModeRequest();

// The errors by which a device says it is gone (EIO, ENXIO, ENODEV).
bool DeviceGone(int err);

struct SerialPort {
  std::mutex config;  // serialises set requests; reads and writes never take it

  // Read by DosRead/DosWrite without the lock.
  std::atomic<USHORT> writeTimeoutCs{100};
  std::atomic<USHORT> readTimeoutCs{100};
  std::atomic<BYTE> timeoutFlags{0x04};
  std::atomic<BYTE> status{0};  // COM_STATUS_* bits
  // Microseconds one character takes on the line under `applied`; 0 when
  // the speed is not one of the driver's.  Lets a write allow for what
  // still waits in the device's output queue.
  std::atomic<unsigned> charTimeUs{0};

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
  char path[4096] = "";
  termios applied{};
  ControlBlock controlBlock = kDefaultControlBlock;
  bool dtrOn = true;
  bool rtsOn = true;
};

SerialPort& PortAt(std::size_t slot);

// Makes the freshly opened terminal device fd the port of handle slot: raw
// mode from its current settings with the default control block's flow
// control, DTR and RTS raised, then TIOCEXCL so that no other open of the
// device succeeds.  The caller has taken the exclusive flock.  On failure
// the device is left as it was found, apart from termios already restored.
USHORT SerialOpen(std::size_t slot, int fd, const char* path);

// Undoes SerialOpen's TIOCEXCL before the descriptor is closed, so that the
// device (a pseudo-terminal outlives our open) can be opened again.  A lost
// port's descriptor is the placeholder: nothing to undo.  Takes no lock.
USHORT SerialRelease(int fd, bool lost);

// What went wrong with the device itself during a change.
enum class DeviceTrouble {
  None,   // nothing: a nonzero result is a plain refusal
  Gone,   // the device failed (DeviceGone)
  Mixed,  // it took part of a refused change and would not take its old settings back
};

// The termios part of ChangeTermios on a bare descriptor: reads the current
// settings, applies the request, reads them back, and when the device did
// not take all of it puts the previous settings back and returns nonzero.
// On success *inForce holds the settings read back.
USHORT ChangeDeviceTermios(int fd, const TermiosRequest& request, termios* inForce,
                           DeviceTrouble* trouble);

// The one gateway for every termios change of the port: ChangeDeviceTermios
// on the port's device, keeping what is in force in port.applied.  While
// the port is lost (or when the device turns out gone) the request is
// stored in port.applied, to be put on the device when it is back, and
// succeeds.  The caller holds port.config.
USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request);

// Raises and drops DTR/RTS.  On a device without modem lines (a
// pseudo-terminal) it succeeds and changes nothing.  While the port is lost
// the wanted state is only stored.  The caller holds port.config.
USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts,
                     bool dropRts);

// Records the settings in force (port.applied and the character time).
// The caller holds port.config.
void SetApplied(SerialPort& port, const termios& t);

// What a reopened device did not take of the settings in force.
struct Refusals {
  bool bitRate = false;
  bool lineFormat = false;
  bool flowControl = false;
  bool modemLines = false;
  bool exclusive = false;  // TIOCEXCL
};

// Puts every setting in force (raw mode, bit rate, line format, flow
// control, DTR/RTS) on fd, a fresh open of the port's device that is not
// yet the port.  Returns nonzero when the device cannot be used at all (it
// failed, or refused raw mode); otherwise 0, with what it refused in
// *refused and its settings now in *inForce.  The caller holds port.config.
USHORT ReapplySettings(const SerialPort& port, int fd, Refusals* refused, termios* inForce);

// Sets or clears bits of the port's status byte.
void SetStatus(SerialPort& port, BYTE bits);
void ClearStatus(SerialPort& port, BYTE bits);

}  // namespace platform
