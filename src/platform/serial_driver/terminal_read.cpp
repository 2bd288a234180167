// SPDX-License-Identifier: MIT
#include "platform/serial_driver/terminal_read.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/base/io.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {
namespace {

constexpr long long kBoundMs = static_cast<long long>(kRawReadBoundDs) * 100;
// A 0 that comes back this much sooner than the bound did not wait for it.
constexpr long long kEarlyMs = kBoundMs / 2;

// The reading threads' descriptions, where the thread that finds the port
// lost can reach them (LetGoOfTerminalReaders): atomic slots, each with a
// flag that its owner and a letting-go thread hold for a few system calls
// at most, with every signal blocked (a thread may be suspended anywhere,
// but not inside these).
struct ReaderSlot {
  std::atomic<bool> used{false};  // owned by a thread
  std::atomic<bool> busy{false};  // fd is being closed or replaced
  std::atomic<int> portFd{-1};
  std::atomic<int> fd{-1};
};
std::array<ReaderSlot, 8> g_readerSlots;

// Holds a slot's flag, with every signal blocked, for as long as it lives.
class SlotHold {
 public:
  explicit SlotHold(ReaderSlot& slot) : slot_(slot) {
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &previous_);  // cannot fail with a valid set
    bool expected = false;
    while (!slot_.busy.compare_exchange_weak(expected, true)) {
      expected = false;
      sched_yield();  // the other holder is within a system call or two of letting go
    }
  }
  ~SlotHold() {
    slot_.busy.store(false);
    (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  ReaderSlot& slot_;
  sigset_t previous_{};
};

// The calling thread's own blocking description of the port's device.
struct Reader {
  ReaderSlot* slot = nullptr;  // where fd is listed; nullptr: none
  int fd = -1;                 // -1: none (not made, or the device would not give one)
  int portFd = -1;             // the port descriptor and generation it was made for
  std::uint32_t generation = 0;
  bool made = false;  // whether fd (or its absence) is for portFd and generation
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Drop(); }
  void Drop() {
    if (slot != nullptr) {
      {
        SlotHold hold(*slot);
        // Only this thread's own descriptor (or the placeholder put in its
        // place); a failed close leaves nothing to do.
        (void)close(fd);
        slot->fd.store(-1);
        slot->portFd.store(-1);
      }
      slot->used.store(false);
      slot = nullptr;
    }
    fd = -1;
  }
  // Lists fd; false when no slot is free (the descriptor is then not made).
  bool List(int newFd, int port) {
    for (ReaderSlot& s : g_readerSlots) {
      bool expected = false;
      if (!s.used.compare_exchange_strong(expected, true)) continue;
      SlotHold hold(s);
      s.portFd.store(port);
      s.fd.store(newFd);
      slot = &s;
      fd = newFd;
      return true;
    }
    return false;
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
  const int fd = OpenReader(dev.fd);
  if (fd >= 0 && !r.List(fd, dev.fd)) (void)close(fd);  // our own, never used: the old way then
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
  // Early: a failed device, let go by this thread too, or one whose VTIME
  // is not the raw mode's bound any more (someone changed it), which gets
  // the old way from now on.
  const bool hungUp = HungUp(dev.fd);
  t_reader.Drop();
  return hungUp ? WaitResult::Hangup : WaitResult::Ready;
}

}  // namespace

void LetGoOfTerminalReaders(Device dev, int placeholder) {
  for (ReaderSlot& s : g_readerSlots) {
    if (!s.used.load() || s.portFd.load() != dev.fd) continue;
    SlotHold hold(s);
    const int fd = s.fd.load();
    // Its owner closes it (the placeholder then) when it next reads or
    // ends; a read it is blocked in meanwhile ends within the bound, or at
    // once on a failed device.  A failed dup3 keeps the device held only
    // until then.
    if (fd >= 0 && s.portFd.load() == dev.fd) (void)dup3(placeholder, fd, O_CLOEXEC);
  }
}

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
