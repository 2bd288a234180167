// SPDX-License-Identifier: MIT
// The exclusive-use flags to clear on the way out, kept where a signal
// handler can reach them: a few atomic descriptor slots, no lock.
#include "platform/base/exit_release.h"

#include <sys/ioctl.h>

#include <array>
#include <atomic>

namespace {

// A slot holds its descriptor plus one, so that the zero it starts with
// means empty.  More slots than the program ever uses (one port); a test
// may hold a few.
std::array<std::atomic<int>, 8> g_held{};
static_assert(std::atomic<int>::is_always_lock_free);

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

void ReleaseExclusiveDevices() {
  for (auto& slot : g_held) {
    const int entry = slot.load();
    // Nothing to do on failure: a device that has failed took its flag with
    // it, and the process is ending.
    if (entry != 0) (void)ioctl(entry - 1, TIOCNXCL);
  }
}

}  // namespace platform
