// SPDX-License-Identifier: MIT
// Messages on standard output and standard error.
//
// Each message is formatted into a fixed buffer on the caller's stack (a
// longer one into pages of its own, mapped for it: never cut) and written
// straight to the descriptor, with no stdio buffer in between: it is out
// before the call returns, in order with VioWrtTTY's bytes, and nothing is
// left waiting at exit.  No lock is taken (platform.h: a thread may be
// suspended anywhere, even in the middle of a message), nor is the heap
// used (its lock could be held by such a thread).
//
// A stream that does not take what is written (standard output a pipe
// nobody reads) must not stop the program: a message to a pipe, FIFO or
// socket waits for room kStalledWaitMs at most and is then dropped, and
// once one was dropped the next ones take only the room there is, without
// waiting, until one goes out whole again.  Terminals and regular files are
// written as they are, waiting as long as they take.
#include "platform/console/messages.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/base/console_mode.h"
#include "platform/base/io.h"

namespace {

// Messages up to this long are formatted on the stack; the program's own
// texts are well under it, a long file name may not be.
constexpr std::size_t kMessageMax = 2048;

// How long a message waits for room in a pipe, FIFO or socket.
constexpr int kStalledWaitMs = 1000;

enum class StreamKind : int {
  Unknown,
  Terminal,  // written as it takes it
  File,      // a regular file or a device that is no terminal: never waits on a reader
  Pipe,      // a pipe or FIFO: bounded waits
  Socket,    // bounded waits, and sends that never block
};

// What is known of a message stream's terminal.  Whether it is a terminal
// at all is asked once; its output mode only changes when this process
// puts the console in raw mode or back (console_mode.h), so it is asked
// again only after such a change, not at every message.
struct StreamMode {
  std::atomic<StreamKind> kind{StreamKind::Unknown};
  std::atomic<bool> stalled{false};        // the last message was dropped: see the top
  std::atomic<unsigned> modeKnownAt{~0u};  // ConsoleModeChanges() when last asked
  std::atomic<bool> carriageReturns{false};
};
std::array<StreamMode, 3> g_streams;

StreamKind KindOf(int fd) {
  if (isatty(fd) == 1) return StreamKind::Terminal;
  struct stat st {};
  if (fstat(fd, &st) != 0) return StreamKind::File;  // closed or unknown: the write fails by itself
  if (S_ISFIFO(st.st_mode)) return StreamKind::Pipe;
  if (S_ISSOCK(st.st_mode)) return StreamKind::Socket;
  return StreamKind::File;
}

// What kind of stream fd (1 or 2) is, asked once.
StreamKind Kind(int fd) {
  StreamMode& m = g_streams[static_cast<std::size_t>(fd)];
  if (m.kind.load(std::memory_order_relaxed) == StreamKind::Unknown) m.kind.store(KindOf(fd));
  return m.kind.load(std::memory_order_relaxed);
}

bool IsTerminal(int fd) { return Kind(fd) == StreamKind::Terminal; }

// Whether line feeds written to fd (1 or 2) must be given their carriage
// return here: fd is a terminal whose output processing does not already
// do it (the console in raw mode).
bool NeedsCarriageReturns(int fd) {
  StreamMode& m = g_streams[static_cast<std::size_t>(fd)];
  if (!IsTerminal(fd)) return false;  // text as it is
  const unsigned changes = platform::ConsoleModeChanges();
  if (m.modeKnownAt.load(std::memory_order_acquire) != changes) {
    termios t{};
    const bool raw = tcgetattr(fd, &t) == 0 && ((t.c_oflag & OPOST) == 0 || (t.c_oflag & ONLCR) == 0);
    m.carriageReturns.store(raw, std::memory_order_relaxed);
    m.modeKnownAt.store(changes, std::memory_order_release);
  }
  return m.carriageReturns.load(std::memory_order_relaxed);
}

// Writes to a pipe, FIFO or socket, waiting for room until the deadline
// at most; false when it ran out (the rest is dropped) or the write failed.
// A pipe is written in pieces of PIPE_BUF once poll has seen room: Linux
// then takes such a piece whole without blocking, also on a descriptor
// that blocks (ours is shared with whoever started us, and is left as it
// is).  A socket is sent to without blocking at all.
bool WriteWithin(int fd, const char* p, std::size_t n, bool socket, long long deadline) {
  while (n > 0) {
    const long long left = deadline - platform::MonotonicMs();
    if (platform::WaitFor(fd, true, left > 0 ? static_cast<int>(left) : 0) != platform::WaitResult::Ready) {
      return false;
    }
    const std::size_t piece = std::min<std::size_t>(n, PIPE_BUF);
    const ssize_t w = socket ? send(fd, p, piece, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, p, piece);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;  // the reader has gone (EPIPE), or another error
  }
  return true;
}

// Set once a write to standard output has failed or was dropped
// (StdOutFailed).
std::atomic<bool> g_stdOutFailed{false};

// Writes n bytes to fd as its kind of stream needs (see the top).  A failed
// or dropped write is only remembered: the message was the report.
void Deliver(int fd, const char* text, std::size_t n, long long deadline) {
  const StreamKind kind = Kind(fd);
  bool written = false;
  if (kind != StreamKind::Pipe && kind != StreamKind::Socket) {
    written = platform::WriteAll(fd, text, n);
  } else {
    written = WriteWithin(fd, text, n, kind == StreamKind::Socket, deadline);
    g_streams[static_cast<std::size_t>(fd)].stalled.store(!written, std::memory_order_relaxed);
  }
  if (!written && fd == 1) g_stdOutFailed.store(true, std::memory_order_relaxed);
}

void Write(int fd, const char* text, std::size_t n, bool carriageReturns, long long deadline) {
  if (!carriageReturns) {
    Deliver(fd, text, n, deadline);
    return;
  }
  // Every line feed, also one after a carriage return, as the terminal's
  // own output processing would do it; a piece of the text at a time.
  std::array<char, 2 * kMessageMax> out;  // room for a CR before every byte
  for (std::size_t at = 0; at < n;) {
    std::size_t used = 0;
    for (const std::size_t end = std::min(n, at + kMessageMax); at < end; ++at) {
      if (text[at] == '\n') out[used++] = '\r';
      out[used++] = text[at];
    }
    Deliver(fd, out.data(), used, deadline);
  }
}

// Writes the text, and a line feed after it when asked, as one message.
void Emit(int fd, const char* text, std::size_t n, bool lineFeed = false) {
  const StreamMode& m = g_streams[static_cast<std::size_t>(fd)];
  const long long deadline = platform::MonotonicMs() + (m.stalled.load(std::memory_order_relaxed) ? 0 : kStalledWaitMs);
  // Without a line feed there is nothing to add, whatever the mode.
  if (!lineFeed && std::memchr(text, '\n', n) == nullptr) {
    Write(fd, text, n, false, deadline);
    return;
  }
  // The mode is looked at and the message written with the console's switch
  // to raw mode held off (console_mode.h), so that a message decided for
  // cooked output is not written after the switch.
  const bool goingRaw = platform::ConsoleMessageBegin();
  const bool carriageReturns = NeedsCarriageReturns(fd) || (goingRaw && IsTerminal(fd));
  Write(fd, text, n, carriageReturns, deadline);
  if (lineFeed) Write(fd, "\n", 1, carriageReturns, deadline);
  platform::ConsoleMessageEnd();
}

// A message longer than the stack's buffer: formatted into pages mapped for
// it alone (no heap, see the top).  Nothing is shown when they cannot be had.
void EmitLong(int fd, std::size_t length, const char* format, va_list args) {
  const std::size_t size = length + 1;
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return;
  char* text = static_cast<char*>(pages);
  const int n = std::vsnprintf(text, size, format, args);
  if (n >= 0) Emit(fd, text, std::min(static_cast<std::size_t>(n), length));
  (void)munmap(pages, size);  // cannot fail for a mapping made just above
}

void EmitFormatted(int fd, const char* format, va_list args) {
  std::array<char, kMessageMax> text;
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text.data(), text.size(), format, args);
  if (n >= 0 && static_cast<std::size_t>(n) < text.size()) Emit(fd, text.data(), static_cast<std::size_t>(n));
  if (n >= 0 && static_cast<std::size_t>(n) >= text.size()) EmitLong(fd, static_cast<std::size_t>(n), format, again);
  va_end(again);
  // n < 0: an encoding error, nothing sensible to show.
}

}  // namespace

void StdOutLine(const char* text) { Emit(1, text, std::strlen(text), true); }

bool StdOutFailed() { return g_stdOutFailed.load(std::memory_order_relaxed); }

void StdOutPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  EmitFormatted(1, format, args);
  va_end(args);
}

void StdErrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  EmitFormatted(2, format, args);
  va_end(args);
}
