// SPDX-License-Identifier: MIT
// The handle table: which descriptor a handle stands for and what kind of
// object it is.  Internal to the platform layer.
//
// The table is a fixed array of slots.  Every field is atomic, so a handle can
// be looked up and closed from any thread without a lock: DosClose runs at
// shutdown while the other threads are stopped wherever they stand, possibly
// inside a platform call that holds a lock of its own.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>
#include <optional>

#include "platform/base/os2types.h"

namespace platform {

enum class HandleKind : int {
  Free,      // the slot is unused
  Reserved,  // being set up by DosOpen; not yet visible as a handle
  File,      // a regular file, a pipe or a device used as a plain file
  Serial,    // the serial port: DosDevIOCtl works on it
};

inline constexpr std::size_t kHandleSlots = 32;
inline constexpr HFILE kFirstHandle = 3;  // 0, 1 and 2 mean the standard streams elsewhere

struct HandleRef {
  int fd;
  HandleKind kind;  // File or Serial
  std::size_t slot;
};

// Claims a free slot for an open in progress; empty when the table is full.
std::optional<std::size_t> HandleReserve();

// Gives a reserved slot back without publishing it.
void HandleUnreserve(std::size_t slot);

// Makes a reserved slot a live handle of the given kind and returns it.
HFILE HandlePublish(std::size_t slot, int fd, HandleKind kind);

// Looks a live handle up; empty when hf is not open.
std::optional<HandleRef> HandleLookup(HFILE hf);

// Takes the descriptor out of the table: the handle is no longer open, but
// the slot stays taken (no open can reuse it, nor its port state) until
// HandleFree; the caller closes the descriptor in between.  Empty when hf
// was not open (or another thread closed it first).
std::optional<HandleRef> HandleDetach(HFILE hf);

// Frees a slot taken out of use by HandleDetach.
void HandleFree(std::size_t slot);

}  // namespace platform
