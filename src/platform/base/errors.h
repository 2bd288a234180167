// SPDX-License-Identifier: MIT
// The result codes of the platform layer.  0 is success for every service;
// every other value is one of these.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"

inline constexpr USHORT ERROR_INVALID_FUNCTION = 1;
inline constexpr USHORT ERROR_FILE_NOT_FOUND = 2;
inline constexpr USHORT ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr USHORT ERROR_ACCESS_DENIED = 5;
inline constexpr USHORT ERROR_INVALID_HANDLE = 6;
inline constexpr USHORT ERROR_NOT_READY = 21;
inline constexpr USHORT ERROR_WRITE_FAULT = 29;
inline constexpr USHORT ERROR_READ_FAULT = 30;
inline constexpr USHORT ERROR_SHARING_VIOLATION = 32;
inline constexpr USHORT ERROR_NOT_SUPPORTED = 50;
inline constexpr USHORT ERROR_INVALID_PARAMETER = 87;
inline constexpr USHORT ERROR_NO_PROC_SLOTS = 89;  // no thread can be started
inline constexpr USHORT ERROR_OPEN_FAILED = 110;
inline constexpr USHORT ERROR_INVALID_CATEGORY = 117;
inline constexpr USHORT ERROR_SEM_TIMEOUT = 121;

// The code's name ("ERROR_SEM_TIMEOUT"), "NO_ERROR" for 0, "ERROR_UNKNOWN"
// for a value that is none of the above.  For test output and diagnostics.
const char* ErrorName(USHORT code);

namespace platform {

// The result of an open that failed with errno `err`, for files, devices
// and text streams alike.
USHORT OpenErrorFromErrno(int err);

}  // namespace platform
