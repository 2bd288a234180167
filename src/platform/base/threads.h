// SPDX-License-Identifier: MIT
// Threads, priorities, sleeping and the end of the process.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/errors.h"
#include "platform/base/os2types.h"

using PFNTHREAD = void (*)();

inline constexpr USHORT PRTYS_PROCESS = 0;
inline constexpr USHORT PRTYS_PROCESSTREE = 1;
inline constexpr USHORT PRTYS_THREAD = 2;
inline constexpr USHORT PRTYC_NOCHANGE = 0;
inline constexpr USHORT PRTYC_IDLETIME = 1;
inline constexpr USHORT PRTYC_REGULAR = 2;
inline constexpr USHORT PRTYC_TIMECRITICAL = 3;

inline constexpr USHORT EXIT_THREAD = 0;
inline constexpr USHORT EXIT_PROCESS = 1;

// Starts a thread at pfn.  The thread runs on a stack of the host's own size;
// pbStackTop (the end of the caller's stack block) is accepted and kept by
// the caller as its allocation, but not run on.  Returns 0 and the thread's
// identifier in *ptid; on failure *ptid is unchanged and the result is
// ERROR_INVALID_PARAMETER (no entry point or identifier) or
// ERROR_NO_PROC_SLOTS.
USHORT DosCreateThread(PFNTHREAD pfn, PTID ptid, PBYTE pbStackTop);

// Raises (positive delta) or lowers a thread's scheduling priority.  The
// time-critical class is rendered as the highest ordinary (non-real-time)
// priority the process may take, the delta ordering threads within it.
// Returns nonzero when the system refused; callers may ignore that.
USHORT DosSetPrty(USHORT usScope, USHORT fPrtyClass, SHORT sChange, USHORT id);

// Stops the thread where it stands: it makes no further system call until
// the process ends.  Takes no lock, so it cannot deadlock with the stopped
// thread.
USHORT DosSuspendThread(TID tid);

// Sleeps for ulMilliseconds.
void DosSleep(ULONG ulMilliseconds);

// Milliseconds from a clock that only goes forward (not the time of day);
// it wraps after about 49 days, so only differences of two readings mean
// anything (unsigned subtraction).
ULONG DosGetMsCount();

// EXIT_PROCESS: restores the console, writes out everything written to
// standard output and error, and ends every thread with usResult.
// EXIT_THREAD ends only the calling thread.
[[noreturn]] void DosExit(USHORT fTerminate, USHORT usResult);

namespace platform {

// Makes every thread allocate from the process's one heap (no arena of its
// own per thread); called by the layer before each thread it starts, and
// only the first call does anything.
void ShareOneHeap();

}  // namespace platform
