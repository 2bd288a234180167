// SPDX-License-Identifier: MIT
#include "platform/base/io.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace platform {

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for CLOCK_MONOTONIC
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

WaitResult WaitFor(int fd, bool forWrite, int timeoutMs, int wakeFd) {
  // The clock is read only for a wait with a limit, and looked at again
  // only when a signal cut the wait short: the Esc check of every upload
  // block (a look without waiting) and every plain wait need no clock.
  const long long deadline = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
  int left = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    std::array<pollfd, 2> p{{{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}}};
    const int r = poll(p.data(), wakeFd >= 0 ? 2 : 1, left);
    if (r < 0) {
      if (errno != EINTR) return WaitResult::Failed;
      if (left > 0) {
        const long long now = MonotonicMs();
        left = now >= deadline ? 0 : static_cast<int>(deadline - now);
      }
      continue;
    }
    if (r == 0) return WaitResult::TimedOut;
    // Data still waiting counts as ready even when the far side has hung up:
    // what was sent before the hang-up must not be lost.
    if (p[0].revents & (forWrite ? POLLOUT : POLLIN)) return WaitResult::Ready;
    if (p[0].revents != 0) return WaitResult::Hangup;
    return WaitResult::Woken;
  }
}

bool WriteAll(int fd, const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, true, -1) != WaitResult::Ready) return false;
      continue;
    }
    return false;  // an error, or a write that took nothing
  }
  return true;
}

}  // namespace platform
