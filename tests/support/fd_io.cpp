// SPDX-License-Identifier: MIT
#include "support/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vtest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads and writes descriptors for the tests without ever waiting without bound. The three readers
// loop over ReadChunk, which makes one poll and at most one read, so each loop checks its own goal
// and its steady-clock deadline between chunks. WriteAll goes its own way: it writes without
// blocking and polls for room only when the descriptor is full.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait for ever, so a deadline already past counts as 0.
  return static_cast<int>(std::max<long long>(left, 0));
}

enum class Chunk { Data, Nothing, Ended };

// One poll and at most one read of up to `want` bytes, appended to *out.
Chunk ReadChunk(int fd, std::size_t want, Clock::time_point deadline, std::string* out) {
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, MsLeft(deadline));
  // An interrupted poll counts as Nothing, so the caller checks its deadline before it tries
  // again.
  if (ready < 0) return errno == EINTR ? Chunk::Nothing : Chunk::Ended;
  if (ready == 0) return Chunk::Nothing;
  char buf[65536];
  // The cap at `want` leaves bytes beyond ReadExactly's count in the descriptor for the next
  // reader.
  ssize_t n = read(fd, buf, std::min(want, sizeof buf));
  if (n > 0) {
    out->append(buf, static_cast<std::size_t>(n));
    return Chunk::Data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Chunk::Nothing;
  return Chunk::Ended;  // 0 is end of file; EIO is a pty master whose slave is gone
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes, Ms stall) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      // The stall time starts afresh at each wait, so a slow reader that keeps taking bytes can
      // stretch the call well past `stall`.
      int ready = poll(&p, 1, static_cast<int>(stall.count()));
      if (ready == 0 || (ready < 0 && errno != EINTR)) ok = false;
      // A hang-up (the program on a console has ended) or an error, with
      // no room to write: nothing will ever take the bytes.
      if (ready > 0 && (p.revents & POLLOUT) == 0) ok = false;
    } else if (!(n < 0 && errno == EINTR)) {
      ok = false;
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0) ok = false;
  return ok;
}

bool ReadExactly(int fd, std::size_t n, Ms timeout, std::string* out) {
  auto deadline = Clock::now() + timeout;
  // Bytes already in *out don't count towards n: with 3 there and n = 5 the target is 8.
  std::size_t target = out->size() + n;
  while (out->size() < target) {
    if (Clock::now() >= deadline) return false;
    if (ReadChunk(fd, target - out->size(), deadline, out) == Chunk::Ended) return false;
  }
  return true;
}

bool ReadUntil(int fd, std::string_view needle, Ms timeout, std::string* out) {
  auto deadline = Clock::now() + timeout;
  // The whole of *out is searched each time, so a needle split between two reads is still found.
  while (out->find(needle) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    if (ReadChunk(fd, 65536, deadline, out) == Chunk::Ended) return out->find(needle) != std::string::npos;
  }
  return true;
}

std::string ReadFor(int fd, Ms duration) {
  auto deadline = Clock::now() + duration;
  std::string out;
  while (Clock::now() < deadline) {
    if (ReadChunk(fd, 65536, deadline, &out) == Chunk::Ended) break;
  }
  return out;
}

std::string Escaped(std::string_view bytes) {
  std::string s;
  // Unsigned, so that byte 80h prints as \x80 and is not sign-extended to a negative int.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': s += "\\r"; break;
      case '\n': s += "\\n"; break;
      case '\t': s += "\\t"; break;
      case 0x1b: s += "\\e"; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          s += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          s += hex;
        }
    }
  }
  return s;
}

}  // namespace vtest
