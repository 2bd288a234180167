// SPDX-License-Identifier: MIT
// The copying relay of xmodem_relay.h.
#include "support/xmodem_relay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

namespace vtest {
namespace {

struct Direction {
  int from;
  int to;
  const RelayFaults* faults;
  RelayCounts* counts;
  std::mt19937 random;
  std::uint64_t offset = 0;
  bool open = true;  // false once either end has gone
};

bool Chance(std::mt19937* random, std::uint32_t ppm) {
  if (ppm == 0) return false;
  return std::uniform_int_distribution<std::uint32_t>(0, 999'999)(*random) < ppm;
}

// Sleeps for ms, or less when the relay is told to stop.
void PauseInterruptibly(Relay* relay, int ms) {
  pollfd p{relay->wake[0], POLLIN, 0};
  (void)poll(&p, 1, ms);  // a failed or early return only shortens the delay
}

// Writes all n bytes to fd, waiting while the other side's line is full.
// False when that side has gone, or when the relay is told to stop while it
// waits (a side that has stopped reading must not hold up StopRelay).  The
// relay copies with code of its own, not the program's: a fault in the
// code under test must not be able to hide in the test's plumbing.
bool PassOn(Relay* relay, int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    pollfd ready[2] = {{fd, POLLOUT, 0}, {relay->wake[0], POLLIN, 0}};
    const int r = poll(ready, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || ready[1].revents != 0) return false;
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;  // EIO once the other side's pty slave is closed
    }
  }
  return true;
}

// Passes one chunk on, applying this direction's faults byte by byte.
void Carry(Relay* relay, Direction* d, const unsigned char* in, std::size_t n) {
  std::array<unsigned char, 1024> out{};
  std::size_t used = 0;
  const RelayFaults& f = *d->faults;
  auto flush = [&] {
    if (used > 0 && d->open && !PassOn(relay, d->to, out.data(), used)) d->open = false;
    used = 0;
  };
  for (std::size_t i = 0; i < n; ++i, ++d->offset) {
    unsigned char b = in[i];
    d->counts->carried++;
    if (std::find(f.invertAt.begin(), f.invertAt.end(), d->offset) != f.invertAt.end()) {
      b = static_cast<unsigned char>(b ^ 0xFF);
      d->counts->corrupted++;
    }
    if (Chance(&d->random, f.corruptPpm)) {
      b = static_cast<unsigned char>(b ^ (1u << std::uniform_int_distribution<int>(0, 7)(d->random)));
      d->counts->corrupted++;
    }
    if (Chance(&d->random, f.delayPpm) && f.maxDelayMs > 0) {
      flush();
      d->counts->delayed++;
      PauseInterruptibly(relay, std::uniform_int_distribution<int>(1, f.maxDelayMs)(d->random));
    }
    if (Chance(&d->random, f.dropPpm)) {
      d->counts->dropped++;
      continue;
    }
    out[used++] = b;
    if (Chance(&d->random, f.duplicatePpm)) {
      d->counts->duplicated++;
      out[used++] = b;
    }
    if (used + 2 > out.size()) flush();
  }
  flush();
}

void RunRelay(Relay* relay) {
  Direction dirs[2] = {
      {relay->sideA, relay->sideB, &relay->aToB, &relay->countsAToB, std::mt19937(relay->aToB.seed)},
      {relay->sideB, relay->sideA, &relay->bToA, &relay->countsBToA, std::mt19937(relay->bToA.seed)},
  };
  std::array<unsigned char, 512> buf{};
  while (!relay->stopping.load()) {
    pollfd p[3] = {{relay->wake[0], POLLIN, 0},
                   {dirs[0].open ? dirs[0].from : -1, POLLIN, 0},
                   {dirs[1].open ? dirs[1].from : -1, POLLIN, 0}};
    if (!dirs[0].open && !dirs[1].open) {
      p[1].fd = -1;
      p[2].fd = -1;
    }
    const int r = poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i + 1].revents == 0) continue;
      const ssize_t got = read(dirs[i].from, buf.data(), buf.size());
      if (got > 0) {
        Carry(relay, &dirs[i], buf.data(), static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        // End of file, or EIO once the slave of a pty pair is closed: that
        // side's program has gone; nothing more can go either way.
        dirs[0].open = false;
        dirs[1].open = false;
      }
    }
  }
}

}  // namespace

bool StartRelay(Relay* relay, int sideA, int sideB, const RelayFaults& aToB, const RelayFaults& bToA) {
  relay->sideA = sideA;
  relay->sideB = sideB;
  relay->aToB = aToB;
  relay->bToA = bToA;
  relay->stopping.store(false);
  if (pipe(relay->wake) != 0) return false;
  relay->worker = std::thread(RunRelay, relay);
  return true;
}

Relay::~Relay() { StopRelay(this); }

void StopRelay(Relay* relay) {
  if (!relay->worker.joinable()) return;
  relay->stopping.store(true);
  const char c = 0;
  (void)!write(relay->wake[1], &c, 1);  // a full pipe still wakes the relay
  relay->worker.join();
  close(relay->wake[0]);  // closing a pipe we made cannot fail in a way that matters
  close(relay->wake[1]);
  relay->wake[0] = relay->wake[1] = -1;
}

}  // namespace vtest
