// SPDX-License-Identifier: MIT
// Whether a program that has a device open reads from it, as far as the
// system shows it without stopping the program.  Internal to the platform
// layer.
//
// Having a terminal open is not reading it: a shell started by the program
// at a line's far end often inherits that program's descriptor and never
// touches it.  What can be seen, for a process this user may trace (their
// own, or any for root):
//   - a descriptor open for writing only never takes a byte (fdinfo flags);
//   - the system call a process is blocked in (/proc/PID/syscall): read on
//     the device's descriptor, or on another; select, pselect, poll and
//     ppoll with the device among the descriptors waited on (their sets,
//     read from the process's memory) or not; epoll_wait on an epoll whose
//     interest list (its fdinfo) holds the device or not; a wait for a
//     child.
// A process that is running, in another call, or not to be looked into is
// NotKnown: it may read the device at any moment.  Whatever is seen is
// what the process does now, not what it will do.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/port_survey/survey_record.h"

namespace platform {

// How process pid uses the device it has open as descriptors fds[0..count)
// (each also open for reading, unless all are write-only); *elsewhere is
// the descriptor it reads instead when the answer is ReadsOther and it is
// blocked reading one (else -1).
HolderUse HowProcessUses(int pid, const int* fds, const bool* writeOnly, int count, int* elsewhere);

}  // namespace platform
