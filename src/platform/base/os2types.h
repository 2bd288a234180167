// SPDX-License-Identifier: MIT
// Scalar types, handles and records under the names the program's code uses.
// These are this platform layer's own definitions; only their names follow
// the conventions of the system the program was first written for.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <cstdint>

using UCHAR = std::uint8_t;
using BYTE = std::uint8_t;
using CHAR = char;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;

using PVOID = void*;
using PCH = char*;
using PSZ = char*;
using PBYTE = BYTE*;
using PUSHORT = USHORT*;

using HFILE = USHORT;  // file or device handle returned by DosOpen
using PHFILE = HFILE*;
using TID = USHORT;  // thread identifier returned by DosCreateThread
using PTID = TID*;
using HKBD = USHORT;  // keyboard handle; 0 is the default keyboard
using HVIO = USHORT;  // screen handle; 0 is the default screen

// A RAM semaphore is a ULONG in the caller's storage; zero means clear and
// free.  Services take its address.
using HSEM = PVOID;
