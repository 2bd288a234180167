// SPDX-License-Identifier: MIT
// The three standard descriptors, made safe before anything else opens.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so
// that the port and files opened later can never take one of these numbers
// (the keyboard thread reads 0, messages and the screen write 1 and 2).
// Call it first, before any other open.  Returns 0, or nonzero when a
// descriptor could not be filled: the caller must not go on.
USHORT DosGuardStandardHandles();
