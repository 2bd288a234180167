// SPDX-License-Identifier: MIT
// The terminal kinds' wait and read (device_ops.h, waitAndRead): one
// blocking read() where today's port would wait for the descriptor and then
// read it, so that a byte that comes costs one system call.  Internal to
// the platform layer.
//
// The port's descriptor is non-blocking and shared with its writers, who
// count on EAGAIN.  So each reading thread keeps a second open file
// description of the same device, blocking, of its own (opened through
// /proc/self/fd), made anew when the device's generation changes and
// closed when the thread ends or the device fails.  The raw mode has VMIN 0
// and VTIME kRawReadBoundDs (termios_request.h): a read returns what has
// come as soon as anything has, or nothing once that bound passed.  A 0
// that comes back sooner is a hung-up device (poll says so), or settings
// that are not the raw mode's any more (the thread then waits the old way on
// that device).  A request for a semaphore the thread holds ends the read
// with the kick signal (give_way.h); one that comes in the instant before
// the read begins ends the wait at the bound.  A wait shorter than the
// bound, or on a device that cannot be opened again (exclusive use held by
// us and the kernel refusing a second open: EBUSY, for anyone but root),
// is made the old way: the descriptor's readable wait, then a read.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>
#include <cstdint>

#include "platform/base/give_way.h"
#include "platform/serial_driver/device_ops.h"

namespace platform {

// The port on dev.fd is lost and its device let go: every reading thread's
// description of it is pointed at placeholder (dup3), so that the failed
// device is freed at once (a USB adapter plugged in again gets its old name
// back only once every description of the old one is closed), even while
// its thread is away from the port (a transfer holds the screen).  The
// thread closes it when it next reads the port or ends.
void LetGoOfTerminalReaders(Device dev, int placeholder);

WaitResult WaitAndReadTerminal(Device dev, std::uint32_t generation, long long untilMs, GiveWayScope* giveWay,
                               void* buf, std::size_t n, std::size_t* got);

}  // namespace platform
