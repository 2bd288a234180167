// SPDX-License-Identifier: MIT
// The exclusive-use flags to clear and the read timings to put back on the
// way out, kept where a signal handler can reach them: a few atomic slots,
// no lock.
#include "platform/base/exit_release.h"

#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace {

// A slot holds its descriptor plus one, so that the zero it starts with
// means empty.  More slots than the program ever uses (one port); a test
// may hold a few.
std::array<std::atomic<int>, 8> g_held{};
static_assert(std::atomic<int>::is_always_lock_free);

// A read timing: the descriptor plus one above VMIN and VTIME, so that the
// zero a slot starts with means empty.
std::array<std::atomic<std::uint64_t>, 8> g_timings{};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

constexpr std::uint64_t TimingEntry(int fd, cc_t vmin, cc_t vtime) {
  return (static_cast<std::uint64_t>(fd) + 1) << 16 | static_cast<std::uint64_t>(vmin) << 8 | vtime;
}
constexpr int EntryFd(std::uint64_t e) { return static_cast<int>((e >> 16) - 1); }
constexpr cc_t EntryVmin(std::uint64_t e) { return static_cast<cc_t>(e >> 8); }
constexpr cc_t EntryVtime(std::uint64_t e) { return static_cast<cc_t>(e); }

void PutReadTimingsBack() {
  for (auto& slot : g_timings) {
    const std::uint64_t e = slot.load();
    if (e == 0) continue;
    termios t{};
    // Nothing to do on failure: a device that has failed has no timing to
    // keep, and the process is ending.
    if (tcgetattr(EntryFd(e), &t) != 0) continue;
    t.c_cc[VMIN] = EntryVmin(e);
    t.c_cc[VTIME] = EntryVtime(e);
    (void)tcsetattr(EntryFd(e), TCSANOW, &t);
  }
}

}  // namespace

namespace platform {

void ReleaseExclusiveAtExit(int fd) {
  for (auto& slot : g_held) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void LetGoOfExclusive(int fd) {
  for (auto& slot : g_held) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void RestoreReadTimingAtExit(int fd, cc_t vmin, cc_t vtime) {
  const std::uint64_t entry = TimingEntry(fd, vmin, vtime);
  for (auto& slot : g_timings) {
    std::uint64_t e = slot.load();
    // A port on this descriptor that was never closed left it.
    if (e != 0 && EntryFd(e) == fd && slot.compare_exchange_strong(e, entry)) return;
  }
  for (auto& slot : g_timings) {
    std::uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, entry)) return;
  }
}

bool TakeReadTiming(int fd, cc_t* vmin, cc_t* vtime) {
  for (auto& slot : g_timings) {
    std::uint64_t e = slot.load();
    if (e == 0 || EntryFd(e) != fd || !slot.compare_exchange_strong(e, 0)) continue;
    *vmin = EntryVmin(e);
    *vtime = EntryVtime(e);
    return true;
  }
  return false;
}

void LetGoOfDevicesAtExit() {
  PutReadTimingsBack();
  for (auto& slot : g_held) {
    const int entry = slot.load();
    // Nothing to do on failure: a device that has failed took its flag with
    // it, and the process is ending.
    if (entry != 0) (void)ioctl(entry - 1, TIOCNXCL);
  }
}

}  // namespace platform
