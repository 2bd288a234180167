// SPDX-License-Identifier: MIT
// Sharing modes of open files: who may read or write a file that another
// opener holds.  Internal to the platform layer.
//
// Each opener states its access (read, write) and what it denies others
// (read, write).  An open is refused when its access meets a deny of an
// opener already there, or its deny meets an access already there; so a
// deny-write holder lets readers in and keeps writers out, a deny-read-write
// holder keeps every opener out, and deny-none refuses nobody.
//
// Held as open-file-description record locks on four bytes at the very end
// of the offset range (never file data), one byte for each of "reads",
// "writes", "denies read", "denies write".  An opener takes a shared lock
// on each byte that describes it, and only then looks for a conflicting
// holder on the bytes that it would conflict with.  Two openers that arrive
// together may thus both be refused, never both admitted.  The locks belong
// to the descriptor and go with its close; they are advisory, so programs
// that do not take them are not kept out.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

namespace platform {

struct ShareRequest {
  bool read;       // the opener reads
  bool write;      // the opener writes
  bool denyRead;   // others may not read
  bool denyWrite;  // others may not write
};

enum class ShareResult {
  Granted,  // the locks are held on fd
  Refused,  // another opener's access or deny conflicts (the locks taken are released)
  Failed,   // the locks could not be taken for another reason (errno is set)
};

// Takes the locks for fd, a regular file.  A shared record lock needs read
// access, so a write-only opener is checked against the others but not
// recorded: a later opener that denies writing does not see it.  A file
// system without record locks grants every
// open, as it would without sharing modes.
ShareResult TakeShareLocks(int fd, const ShareRequest& req);

}  // namespace platform
