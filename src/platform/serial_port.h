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

struct SerialPort {
  std::mutex config;  // serialises set requests; reads and writes never take it

  // Read by DosRead/DosWrite without the lock.
  std::atomic<USHORT> writeTimeoutCs{100};
  std::atomic<USHORT> readTimeoutCs{100};
  std::atomic<BYTE> timeoutFlags{0x04};
  std::atomic<BYTE> status{0};  // COM_STATUS_* bits

  // Under config: what a reopen would have to put back.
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
// device (a pseudo-terminal outlives our open) can be opened again.  Takes
// no lock.
USHORT SerialRelease(int fd);

// The one gateway for every termios change of the port: reads the current
// settings, applies the request, reads them back, and when the device did
// not take all of it puts the previous settings back and returns nonzero.
// The caller holds port.config.
USHORT ChangeTermios(SerialPort& port, int fd, const TermiosRequest& request);

// Raises and drops DTR/RTS.  On a device without modem lines (a
// pseudo-terminal) it succeeds and changes nothing.  The caller holds
// port.config.
USHORT SetModemLines(SerialPort& port, int fd, bool raiseDtr, bool dropDtr, bool raiseRts,
                     bool dropRts);

// Sets or clears bits of the port's status byte.
void SetStatus(SerialPort& port, BYTE bits);
void ClearStatus(SerialPort& port, BYTE bits);

}  // namespace platform
