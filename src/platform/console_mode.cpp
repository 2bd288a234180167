// The console's raw mode, and putting the console back on every way out.
//
// This file is the one place that changes the console's terminal settings.
// The settings in force are saved before the first change; the exit
// handlers, the atexit function and DosExit put exactly those back.
#include "platform/console_mode.h"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/io.h"

namespace {

constexpr int kConsoleFd = 0;

// What the console is like, as far as the restore needs to know.
enum class ConsoleState : int {
  Untouched,  // never changed (or not a terminal)
  Changed,    // saved holds the settings to put back
};

// saved is written once, before state becomes Changed (release), and only
// read after state has been seen Changed (acquire): a signal handler on any
// thread sees complete settings.  Lock-free atomics are async-signal-safe.
termios saved{};
std::atomic<ConsoleState> state{ConsoleState::Untouched};
static_assert(std::atomic<ConsoleState>::is_always_lock_free);

std::atomic<bool> rawRequested{false};
// Messages between ConsoleMessageBegin and ConsoleMessageEnd, and whether the
// switch to raw mode is under way.  Sequentially consistent on both sides:
// either a message sees the switch coming, or the switch sees the message.
std::atomic<int> messagesInFlight{0};
std::atomic<bool> goingRaw{false};

// How long the switch to raw mode waits for messages being written (a
// console that has stopped reading must not hold the keyboard up for ever).
constexpr int kMessageWaitSteps = 200;
constexpr long kMessageWaitStepNs = 1000000;  // 1 ms
std::atomic<unsigned> modeChanges{0};  // see ConsoleModeChanges
std::atomic<bool> handlersInstalled{false};

constexpr std::array<int, 4> kTerminatingSignals = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Raw settings built from the saved ones: bytes pass unchanged both ways,
// keys raise no signals and stop no output, read returns after one byte.
termios RawFrom(const termios& cooked) {
  termios raw = cooked;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// tcsetattr, retried when a signal interrupts it.  TCSANOW rather than
// TCSADRAIN: a console whose output is stuck (a terminal that stopped
// reading) must not hold the process at its end.
bool SetConsole(const termios& settings) {
  for (;;) {
    if (tcsetattr(kConsoleFd, TCSANOW, &settings) == 0) {
      modeChanges.fetch_add(1, std::memory_order_release);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// A short diagnostic for a mode change that failed, with write(2) only so
// that it can be used from a signal handler.
void Complain(const char* text, std::size_t n) {
  (void)platform::WriteAll(2, text, n);  // nowhere left to report a failure
}

void RestoreAtExit() { platform::ConsoleRestore(); }

void OnTerminatingSignal(int sig) {
  platform::ConsoleRestore();
  _exit(128 + sig);
}

void OnCrashSignal(int sig) {
  // SA_RESETHAND has put the default action back and SA_NODEFER leaves the
  // signal unblocked, so raising it again ends the process the way the
  // crash would have (a core dump where enabled).  A fault from an
  // instruction also recurs on return, with the same effect.
  platform::ConsoleRestore();
  raise(sig);
}

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Block the other terminating signals while one is handled, so that a
  // second one does not cut the restore short.
  for (int other : kTerminatingSignals) sigaddset(&sa.sa_mask, other);
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, nullptr) != 0) {
    static constexpr char kText[] = "veltrax: cannot install a signal handler\r\n";
    Complain(kText, sizeof kText - 1);
  }
}

}  // namespace

namespace platform {

// Installed before main runs, so that a signal during start-up ends the
// process with the same status as one that comes later.
[[maybe_unused]] const bool exitHandlersAtStart = (InstallExitHandlers(), true);

unsigned ConsoleModeChanges() { return modeChanges.load(std::memory_order_acquire); }

void InstallExitHandlers() {
  if (handlersInstalled.exchange(true)) return;
  if (std::atexit(RestoreAtExit) != 0) {
    static constexpr char kText[] = "veltrax: cannot register the console restore at exit\r\n";
    Complain(kText, sizeof kText - 1);
  }
  for (int sig : kTerminatingSignals) Install(sig, OnTerminatingSignal, 0);
  for (int sig : kCrashSignals) Install(sig, OnCrashSignal, SA_RESETHAND | SA_NODEFER);
}

void ConsoleEnterRaw() {
  if (rawRequested.exchange(true)) return;
  InstallExitHandlers();
  if (!isatty(kConsoleFd)) return;  // a pipe or a file: no mode to change
  termios cooked{};
  if (tcgetattr(kConsoleFd, &cooked) != 0) {
    static constexpr char kText[] = "veltrax: cannot read the console's settings; keys stay line-buffered\r\n";
    Complain(kText, sizeof kText - 1);
    return;
  }
  saved = cooked;
  // A message that decided on cooked output is written out before the
  // switch, or it would reach the raw console with bare line feeds.
  goingRaw.store(true);
  for (int step = 0; step < kMessageWaitSteps && messagesInFlight.load() > 0; ++step) {
    timespec pause{0, kMessageWaitStepNs};
    (void)nanosleep(&pause, nullptr);  // woken early by a signal: the loop looks again
  }
  // Marked changed before the change: a signal that comes in between puts
  // back settings that are still in force, which does no harm.
  state.store(ConsoleState::Changed, std::memory_order_release);
  if (!SetConsole(RawFrom(cooked))) {
    // Nothing was changed (tcsetattr fails only when it applied nothing).
    state.store(ConsoleState::Untouched, std::memory_order_release);
    static constexpr char kText[] = "veltrax: cannot put the console in raw mode; keys stay line-buffered\r\n";
    Complain(kText, sizeof kText - 1);
  }
  goingRaw.store(false);
}

bool ConsoleMessageBegin() {
  messagesInFlight.fetch_add(1);
  return goingRaw.load();
}

void ConsoleMessageEnd() { messagesInFlight.fetch_sub(1); }

void ConsoleRestore() {
  // Only async-signal-safe calls here: this runs from signal handlers.
  if (state.load(std::memory_order_acquire) != ConsoleState::Changed) return;
  const int savedErrno = errno;
  // A failure is left unreported: on the usual cause, a terminal that has
  // hung up, there is no console left to restore or to tell.  The state
  // stays Changed, so a later way out tries again.
  if (SetConsole(saved)) state.store(ConsoleState::Untouched, std::memory_order_release);
  errno = savedErrno;
}

}  // namespace platform
