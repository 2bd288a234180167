// SPDX-License-Identifier: MIT
// Files and devices: open, read, write, close.
//
// Handles are small numbers private to this layer.  A handle names either a
// regular file or a serial port; the serial port is the only kind on which
// DosDevIOCtl (com_driver.h) works.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/errors.h"
#include "platform/base/os2types.h"

// fsOpenFlags: what to do when the object exists / does not exist.
inline constexpr USHORT OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
inline constexpr USHORT OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
inline constexpr USHORT OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
inline constexpr USHORT OPEN_ACTION_FAIL_IF_NEW = 0x0000;
inline constexpr USHORT OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// fsOpenMode: access and sharing.
inline constexpr USHORT OPEN_ACCESS_READONLY = 0x0000;
inline constexpr USHORT OPEN_ACCESS_WRITEONLY = 0x0001;
inline constexpr USHORT OPEN_ACCESS_READWRITE = 0x0002;
inline constexpr USHORT OPEN_SHARE_DENYREADWRITE = 0x0010;
inline constexpr USHORT OPEN_SHARE_DENYWRITE = 0x0020;
inline constexpr USHORT OPEN_SHARE_DENYREAD = 0x0030;
inline constexpr USHORT OPEN_SHARE_DENYNONE = 0x0040;

// Results: 0 or one of the codes in errors.h.

// Opens a file or a device.
//
// pszName: a file path as typed, or a device name.  Only an open that can
// neither create nor replace (OPEN_ACTION_OPEN_IF_EXISTS |
// OPEN_ACTION_FAIL_IF_NEW) looks for a device; there a name is tried as a
// device first when it is 1 to 8 characters of upper-case letters and digits
// and one of these resolves it (first match wins):
//   - the environment variable VELTRAX_<NAME> holds the device path;
//   - COMn is /dev/ttyS<n-1>;
//   - a name that begins with TTY is the character device /dev/tty* whose
//     name matches case-insensitively (TTYUSB0 is /dev/ttyUSB0).
// Any other name is used as an ordinary path.
//
// An open that may create or replace a file does not follow a final
// symbolic link in a sticky folder every user may write to (such as /tmp)
// unless the link belongs to this user or to the folder's owner, whatever
// the kernel's fs.protected_symlinks: such a link fails the open
// (ERROR_ACCESS_DENIED), so nobody can aim another user's capture file or
// receive target at a file of their choosing.
//
// A FIFO opened with write access is opened write-only, and only while it
// has a reader: a FIFO nobody reads fails the open (ERROR_OPEN_FAILED).
//
// A terminal device opened read-write with OPEN_SHARE_DENYREADWRITE is the
// serial port: opened without becoming the controlling terminal and without
// waiting for carrier, held exclusively (a non-blocking exclusive flock, so
// a second open by any process fails, and on a real device TIOCEXCL too),
// and put in raw mode (no echo, no line discipline, no translation,
// receiver on, modem status lines ignored).  Anything else opens as a file;
// a file that is the console's own terminal or an open port's device is
// refused (own_devices.h).
//
// The sharing mode of a regular file is kept among the openers that use
// this layer (share_locks.h): an open whose access meets another opener's
// deny, or whose deny meets another opener's access, fails at once with
// ERROR_SHARING_VIOLATION.  So a file held deny-write (OPEN_SHARE_DENYWRITE)
// may be opened for reading by others but not for writing, deny-read-write
// keeps every other opener out, deny-none (or no sharing bits) none.
// Replacing empties the file only once the open is allowed, so a refused
// open leaves it untouched.  A write-only opener is checked but cannot be
// recorded (a later deny-write opener does not see it).
//
// Returns 0 and stores the handle in *phf and the action taken (1 opened,
// 2 created, 3 replaced) in *pusAction.  On failure returns nonzero, leaves
// *phf unchanged and nothing open.
USHORT DosOpen(const char* pszName, PHFILE phf, PUSHORT pusAction, ULONG ulFSize, USHORT usAttr, USHORT fsOpenFlags,
               USHORT fsOpenMode, ULONG ulReserved);

// Reads up to cbBuf bytes.  On a regular file it returns fewer only at the
// end of the file (0 after it).  On the serial port it follows the read mode
// and read time-out of the device control block (com_driver.h).  *pcbRead is
// always set (0 on failure).
USHORT DosRead(HFILE hf, PVOID pBuf, USHORT cbBuf, PUSHORT pcbRead);

// Writes cbBuf bytes.  On a file every byte is written or an error is
// returned (ERROR_WRITE_FAULT), with *pcbWritten the count that reached the
// file before it.  A write to something that is not a regular file (a FIFO,
// a device used as a file) waits for room at most a second in all, and
// after a write that failed not at all until one succeeds, so a slow or
// stalled reader cannot hold the writer; a FIFO whose reader has
// gone fails the write (no signal ends the process), as does a file at its
// size limit.  On the serial port the write returns short only when the
// line took no byte for a whole write time-out.  *pcbWritten is always set.
USHORT DosWrite(HFILE hf, const void* pBuf, USHORT cbBuf, PUSHORT pcbWritten);

// Closes the handle.  Safe to call from any thread; takes no lock.
USHORT DosClose(HFILE hf);
