// Messages on standard output and standard error.
//
// Each message is formatted into a fixed buffer on the caller's stack and
// written straight to the descriptor, with no stdio buffer in between: it
// is out before the call returns, in order with VioWrtTTY's bytes, and
// nothing is left waiting at exit.  No lock is taken (platform.h: a thread
// may be suspended anywhere, even in the middle of a message).
#include "platform/console/messages.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/base/console_mode.h"
#include "platform/base/io.h"

namespace {

// Longer messages are cut here; the program's longest (the usage text) is
// well under it.
constexpr std::size_t kMessageMax = 2048;

// What is known of a message stream's terminal.  Whether it is a terminal
// at all is asked once; its output mode only changes when this process
// puts the console in raw mode or back (console_mode.h), so it is asked
// again only after such a change, not at every message.
struct StreamMode {
  std::atomic<int> terminal{-1};           // -1 not asked yet, else 0 or 1
  std::atomic<unsigned> modeKnownAt{~0u};  // ConsoleModeChanges() when last asked
  std::atomic<bool> carriageReturns{false};
};
std::array<StreamMode, 3> g_streams;

// Whether fd (1 or 2) is a terminal, asked once.
bool IsTerminal(int fd) {
  StreamMode& m = g_streams[static_cast<std::size_t>(fd)];
  if (m.terminal.load(std::memory_order_relaxed) < 0) m.terminal.store(isatty(fd) == 1 ? 1 : 0);
  return m.terminal.load(std::memory_order_relaxed) == 1;
}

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

// Set once a write to standard output has failed (StdOutFailed).
std::atomic<bool> g_stdOutFailed{false};

void Write(int fd, const char* text, std::size_t n, bool carriageReturns) {
  // A failed write is only remembered: the message was the report.
  if (!carriageReturns) {
    if (!platform::WriteAll(fd, text, n) && fd == 1) g_stdOutFailed.store(true, std::memory_order_relaxed);
    return;
  }
  // Every line feed, also one after a carriage return, as the terminal's
  // own output processing would do it.
  std::array<char, 2 * kMessageMax> out;  // room for a CR before every byte
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') out[used++] = '\r';
    out[used++] = text[i];
  }
  if (!platform::WriteAll(fd, out.data(), used) && fd == 1) g_stdOutFailed.store(true, std::memory_order_relaxed);
}

void Emit(int fd, const char* text, std::size_t n) {
  // Without a line feed there is nothing to add, whatever the mode.
  if (std::memchr(text, '\n', n) == nullptr) {
    Write(fd, text, n, false);
    return;
  }
  // The mode is looked at and the message written with the console's switch
  // to raw mode held off (console_mode.h), so that a message decided for
  // cooked output is not written after the switch.
  const bool goingRaw = platform::ConsoleMessageBegin();
  Write(fd, text, n, NeedsCarriageReturns(fd) || (goingRaw && IsTerminal(fd)));
  platform::ConsoleMessageEnd();
}

void EmitFormatted(int fd, const char* format, va_list args) {
  std::array<char, kMessageMax> text;
  const int n = std::vsnprintf(text.data(), text.size(), format, args);
  if (n < 0) return;  // an encoding error: nothing sensible to show
  const std::size_t length = static_cast<std::size_t>(n) < text.size() ? static_cast<std::size_t>(n) : text.size() - 1;
  Emit(fd, text.data(), length);
}

}  // namespace

void StdOutLine(const char* text) {
  std::array<char, kMessageMax> line;
  std::size_t n = strnlen(text, line.size() - 1);
  std::memcpy(line.data(), text, n);
  line[n++] = '\n';  // the line end survives a cut
  Emit(1, line.data(), n);
}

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
