// SPDX-License-Identifier: MIT
// The console's terminal, its raw mode, and putting it back on every way out.
//
// This file is the one place that changes the console's terminal settings.
// The settings in force are saved before the first change; the exit
// handlers, the atexit function and DosExit put exactly those back, and a
// stop (SIGTSTP) puts them back for as long as the process is stopped.
#include "platform/base/console_mode.h"
#include "platform/base/exit_handlers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/base/exit_release.h"
#include "platform/base/io.h"

namespace {

// The descriptors the console services use.
struct Devices {
  int keyboard;
  int screen;
  bool keyboardTerminal;
};

Devices Choose() {
  const bool inTerminal = isatty(0) == 1;
  const bool outTerminal = isatty(1) == 1;
  int tty = -1;
  // No controlling terminal (ENXIO), or one we may not open: the standard
  // stream is used as it is.
  if (!inTerminal || !outTerminal) tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  Devices d{};
  d.keyboard = inTerminal ? 0 : (tty >= 0 ? tty : 0);
  d.screen = outTerminal ? 1 : (tty >= 0 ? tty : 1);
  d.keyboardTerminal = inTerminal || tty >= 0;
  return d;
}

const Devices& TheDevices() {
  static const Devices devices = Choose();  // thread-safe initialisation
  return devices;
}

// What the console is like, as far as the restore needs to know.
enum class ConsoleState : int {
  Untouched,  // never changed (or no terminal)
  Raw,        // raw; the saved settings are to be put back
  Stopped,    // given back for a stop; raw again when continued
  Finished,   // put back for the end of the process; never changed again
};

// A terminal of the console, with the settings to put back and the raw
// ones.  The keyboard's and the screen's are one unless both are terminals
// and different devices.
struct Terminal {
  int fd;
  termios saved;
  termios raw;
};

// g_terminals and g_terminalCount are written once, before g_state leaves
// Untouched (release), and only read after it has been seen otherwise
// (acquire): a signal handler on any thread sees complete settings.
// Lock-free atomics are async-signal-safe.
std::array<Terminal, 2> g_terminals{};
int g_terminalCount = 0;
std::atomic<ConsoleState> g_state{ConsoleState::Untouched};
static_assert(std::atomic<ConsoleState>::is_always_lock_free);

// Messages between ConsoleMessageBegin and ConsoleMessageEnd, and whether the
// switch to raw mode is under way.  Sequentially consistent on both sides:
// either a message sees the switch coming, or the switch sees the message.
std::atomic<int> g_messagesInFlight{0};
std::atomic<bool> g_goingRaw{false};

// How long the switch to raw mode waits for messages being written (a
// console that has stopped reading must not hold the keyboard up for ever).
constexpr int kMessageWaitSteps = 200;
constexpr long kMessageWaitStepNs = 1000000;  // 1 ms

std::atomic<unsigned> g_modeChanges{0};  // see ConsoleModeChanges
static_assert(std::atomic<unsigned>::is_always_lock_free);
std::atomic<bool> g_handlersInstalled{false};

// The signals that end the process by default, apart from the real-time
// ones (added at run time: SIGRTMIN is not a constant).
constexpr std::array<int, 12> kTerminatingSignals = {SIGTERM, SIGHUP,    SIGQUIT, SIGINT, SIGUSR1, SIGUSR2,
                                                     SIGALRM, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT};
constexpr std::array<int, 8> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU};
// A write that fails reports it where it happens; these signals would end
// the process instead.
constexpr std::array<int, 2> kIgnoredSignals = {SIGPIPE, SIGXFSZ};
std::atomic<bool> g_writeSignalsIgnored{false};  // see WriteSignalsIgnored

// Raw settings built from the saved ones: bytes pass unchanged both ways,
// keys raise no signals and stop no output, read returns after one byte.
termios RawFrom(const termios& cooked) {
  termios raw = cooked;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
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
bool SetConsole(int fd, const termios& settings) {
  for (;;) {
    if (tcsetattr(fd, TCSANOW, &settings) == 0) {
      g_modeChanges.fetch_add(1, std::memory_order_release);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// Every console terminal to its raw or its saved settings.  Failures are
// left unreported: on the usual cause, a terminal that has hung up, there
// is no console left to tell.  Async-signal-safe.
void SetAll(bool raw) {
  for (int i = 0; i < g_terminalCount; ++i) {
    (void)SetConsole(g_terminals[i].fd, raw ? g_terminals[i].raw : g_terminals[i].saved);
  }
}

// A short diagnostic for a mode change that failed, with write(2) only so
// that it can be used from a signal handler.
void Complain(const char* text, std::size_t n) {
  (void)platform::WriteAll(2, text, n);  // nowhere left to report a failure
}

bool SameDevice(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void AddTerminal(int fd) {
  termios cooked{};
  if (tcgetattr(fd, &cooked) != 0) {
    static constexpr char kText[] = "veltrax: cannot read the console's settings; keys stay line-buffered\r\n";
    Complain(kText, sizeof kText - 1);
    return;
  }
  g_terminals[g_terminalCount++] = Terminal{fd, cooked, RawFrom(cooked)};
}

bool EnterRawOnce() {
  ::InstallExitHandlers();  // a console made raw is always given back
  const Devices& d = TheDevices();
  if (isatty(d.keyboard) == 1) AddTerminal(d.keyboard);
  if (isatty(d.screen) == 1 && (isatty(d.keyboard) != 1 || !SameDevice(d.keyboard, d.screen))) {
    AddTerminal(d.screen);
  }
  if (g_terminalCount == 0) return true;  // pipes or files: no mode to change
  // A message that decided on cooked output is written out before the
  // switch, or it would reach the raw console with bare line feeds.
  g_goingRaw.store(true);
  for (int step = 0; step < kMessageWaitSteps && g_messagesInFlight.load() > 0; ++step) {
    timespec pause{0, kMessageWaitStepNs};
    (void)nanosleep(&pause, nullptr);  // woken early by a signal: the loop looks again
  }
  // Marked raw before the change: a signal that comes in between puts back
  // settings that are still in force, which does no harm.
  g_state.store(ConsoleState::Raw, std::memory_order_release);
  bool ok = true;
  for (int i = 0; i < g_terminalCount; ++i) {
    if (!SetConsole(g_terminals[i].fd, g_terminals[i].raw)) ok = false;
  }
  g_goingRaw.store(false);
  if (!ok) {
    static constexpr char kText[] = "veltrax: cannot put the console in raw mode; keys stay line-buffered\r\n";
    Complain(kText, sizeof kText - 1);
  }
  return ok;
}

// Whether the process may change the console's mode: a process group in
// the background would be stopped by SIGTTOU for it, and the terminal is
// another's then.
// A terminal that is not the controlling one has no foreground: it is ours
// to change.  One that has hung up is nobody's.
bool InForeground() {
  if (g_terminalCount == 0) return false;
  const pid_t foreground = tcgetpgrp(g_terminals[0].fd);
  if (foreground < 0) return errno == ENOTTY;
  return foreground == getpgrp();
}

void RestoreAtExit() { platform::PrepareProcessEnd(); }

void OnTerminatingSignal(int sig) { platform::EndAsSignal(sig); }

void OnCrashSignal(int sig) {
  // SA_RESETHAND has put the default action back and SA_NODEFER leaves the
  // signal unblocked, so raising it again ends the process the way the
  // crash would have (a core dump where enabled).  A fault from an
  // instruction also recurs on return, with the same effect.
  platform::PrepareProcessEnd();
  raise(sig);
}

void OnStopSignal(int) {
  const int savedErrno = errno;
  ConsoleState expected = ConsoleState::Raw;
  if (g_state.compare_exchange_strong(expected, ConsoleState::Stopped, std::memory_order_acq_rel)) SetAll(false);
  // SIGSTOP rather than SIGTSTP's own default: the kernel drops that one in
  // an orphaned process group, which would leave the process running on a
  // console given back.  SIGCONT's handler makes it raw again.
  raise(SIGSTOP);
  errno = savedErrno;
}

void OnContinue(int) {
  const int savedErrno = errno;
  const ConsoleState now = g_state.load(std::memory_order_acquire);  // terminals are complete once seen set
  // In the background the terminal is another's: raw again once the
  // process is brought to the foreground (its SIGCONT); a read of the
  // keyboard stops the process until then.
  if ((now == ConsoleState::Raw || now == ConsoleState::Stopped) && InForeground()) {
    ConsoleState expected = ConsoleState::Stopped;
    // Also when still raw: the process was stopped by another signal, and
    // whoever had the terminal meanwhile may have changed its mode.
    if (g_state.compare_exchange_strong(expected, ConsoleState::Raw, std::memory_order_acq_rel) ||
        expected == ConsoleState::Raw) {
      SetAll(true);
      // An exit that put the console back meanwhile has the last word.
      if (g_state.load(std::memory_order_acquire) == ConsoleState::Finished) SetAll(false);
    }
  }
  errno = savedErrno;
}

void AddEndingSignals(sigset_t* set) {
  for (int other : kTerminatingSignals) sigaddset(set, other);
  for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) sigaddset(set, rt);
  sigaddset(set, SIGTSTP);
}

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Block the other ending signals while one is handled, so that a second
  // one does not cut the restore short.
  AddEndingSignals(&sa.sa_mask);
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, nullptr) != 0) {
    static constexpr char kText[] = "veltrax: cannot install a signal handler\r\n";
    Complain(kText, sizeof kText - 1);
  }
}

// Whether sig is ignored now (inherited across exec: SIG_IGN is kept).
bool Ignored(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A real-time signal whose action is already set (the thread suspension's)
// is left alone.
void InstallRealTime(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    Install(sig, OnTerminatingSignal, 0);
  }
}

}  // namespace

void InstallExitHandlers() {
  if (g_handlersInstalled.exchange(true)) return;
  if (std::atexit(RestoreAtExit) != 0) {
    static constexpr char kText[] = "veltrax: cannot register the console restore at exit\r\n";
    Complain(kText, sizeof kText - 1);
  }
  for (int sig : kTerminatingSignals) {
    // A hang-up ignored by whoever started us (nohup) stays ignored: the
    // program was asked to outlive its terminal's hang-up signal.  The
    // console's own hang-up is still seen where it is read (keyboard.h).
    if (sig == SIGHUP && Ignored(sig)) continue;
    Install(sig, OnTerminatingSignal, 0);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) InstallRealTime(sig);
  for (int sig : kCrashSignals) Install(sig, OnCrashSignal, SA_RESETHAND | SA_NODEFER);
  bool ignored = true;
  for (int sig : kIgnoredSignals) {
    if (signal(sig, SIG_IGN) == SIG_ERR) {
      ignored = false;
      static constexpr char kText[] = "veltrax: cannot ignore a signal\r\n";
      Complain(kText, sizeof kText - 1);
    }
  }
  g_writeSignalsIgnored.store(ignored, std::memory_order_release);
  Install(SIGTSTP, OnStopSignal, SA_RESTART);
  Install(SIGCONT, OnContinue, SA_RESTART);
}

namespace platform {

bool WriteSignalsIgnored() { return g_writeSignalsIgnored.load(std::memory_order_acquire); }

unsigned ConsoleModeChanges() { return g_modeChanges.load(std::memory_order_acquire); }

int KeyboardFd() { return TheDevices().keyboard; }
int ScreenFd() { return TheDevices().screen; }
bool KeyboardIsTerminal() { return TheDevices().keyboardTerminal; }

bool ConsoleEnterRaw() {
  static const bool entered = EnterRawOnce();  // once, and every caller waits for it
  return entered;
}

bool ConsoleMessageBegin() {
  g_messagesInFlight.fetch_add(1);
  return g_goingRaw.load();
}

void ConsoleMessageEnd() { g_messagesInFlight.fetch_sub(1); }

void ConsoleRestore() {
  // Only async-signal-safe calls here: this runs from signal handlers.
  const ConsoleState was = g_state.exchange(ConsoleState::Finished, std::memory_order_acq_rel);
  if (was != ConsoleState::Raw) return;  // untouched, or already given back
  const int savedErrno = errno;
  if (InForeground()) SetAll(false);  // in the background the terminal's mode is another's
  errno = savedErrno;
}

void PrepareProcessEnd() {
  LetGoOfDevicesAtExit();
  ConsoleRestore();
}

void EndAsSignal(int sig) {
  PrepareProcessEnd();
  _exit(128 + sig);
}

}  // namespace platform

// What an exception that nothing catches ends in.  The C++ runtime's own
// handler names the exception's type first, through a demangler that is a
// quarter of the program's code and, linked in, part of what it keeps
// resident for its whole run; the program catches no exceptions and
// throws none of its own (only a library call that cannot go on would), so
// this one aborts at once.  The abort signal's handler (kCrashSignals)
// gives the console back as before.  Defining the runtime's handler
// variable here keeps its default, and so the demangler, out of the link.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
