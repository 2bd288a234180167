// SPDX-License-Identifier: MIT
#include "platform/serial_driver/terminal_read.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/io.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {
namespace {

constexpr long long kBoundMs = static_cast<long long>(kRawReadBoundDs) * 100;
// A 0 that comes back this much sooner than the bound did not wait for it.
constexpr long long kEarlyMs = kBoundMs / 2;

// The calling thread's own blocking description of the port's device.
struct Reader {
  int fd = -1;      // -1: none (not made, or the device would not give one)
  int portFd = -1;  // the port descriptor and generation it was made for
  std::uint32_t generation = 0;
  bool made = false;  // whether fd (or its absence) is for portFd and generation
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Drop(); }
  void Drop() {
    // Only this thread's own descriptor; a failed close leaves nothing to do.
    if (fd >= 0) (void)close(fd);
    fd = -1;
  }
};
thread_local Reader t_reader;

// A second, blocking, open of the device behind portFd, in raw mode; -1
// when it cannot be had.
int OpenReader(int portFd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", portFd);
  // Non-blocking for the open itself, so that it never waits for carrier.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;  // exclusive use (EBUSY), no /proc, no descriptor to spare
  termios t{};
  const int flags = fcntl(fd, F_GETFL);
  const bool usable = flags >= 0 && tcgetattr(fd, &t) == 0 && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == kRawReadBoundDs &&
                      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!usable) {
    (void)close(fd);  // our own, never used
    return -1;
  }
  return fd;
}

int ReaderOf(Device dev, std::uint32_t generation) {
  Reader& r = t_reader;
  if (r.made && r.portFd == dev.fd && r.generation == generation) return r.fd;
  r.Drop();
  r.fd = OpenReader(dev.fd);
  r.portFd = dev.fd;
  r.generation = generation;
  r.made = true;
  return r.fd;
}

// Whether the device reports a hang-up or an error (a hung-up terminal
// reads 0 at once).
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ssize_t ReadPort(Device dev, void* buf, std::size_t n) { return read(dev.fd, buf, n); }

// A read that came back with nothing: the bound passed (Ready with nothing,
// the caller calls again), or the device is gone.
WaitResult Nothing(Device dev, long long startMs) {
  if (MonotonicMs() - startMs >= kEarlyMs) return WaitResult::Ready;
  if (HungUp(dev.fd)) {
    t_reader.Drop();  // the failed device is let go by this thread too
    return WaitResult::Hangup;
  }
  // Not the raw mode's bound any more (someone changed VTIME): the old way
  // for this device from now on.
  t_reader.Drop();
  return WaitResult::Ready;
}

}  // namespace

WaitResult WaitAndReadTerminal(Device dev, std::uint32_t generation, long long untilMs, GiveWayScope* giveWay,
                               void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  const long long now = MonotonicMs();
  const int fd = untilMs - now >= kBoundMs ? ReaderOf(dev, generation) : -1;
  if (fd < 0) return WaitThenRead<WaitOnDescriptor, ReadPort>(dev, generation, untilMs, giveWay, buf, n, got);
  if (!giveWay->BeginBlockingCall()) return WaitResult::Woken;
  const ssize_t r = read(fd, buf, n);
  const int err = errno;
  giveWay->EndBlockingCall();
  if (r > 0) {
    *got = static_cast<std::size_t>(r);
    return WaitResult::Ready;
  }
  if (r == 0) return Nothing(dev, now);
  if (err == EINTR || err == EAGAIN) return giveWay->asked() ? WaitResult::Woken : WaitResult::Ready;
  t_reader.Drop();  // EIO: the device failed (a pseudo-terminal's far end closed)
  return WaitResult::Hangup;
}

}  // namespace platform
