// SPDX-License-Identifier: MIT
// The console: which terminal it is, its terminal mode, and the ways out of
// the process.  Internal to the platform layer.
//
// The console is the user's terminal, not whatever the standard streams
// are: the keyboard is standard input when that is a terminal, else the
// controlling terminal (/dev/tty) when there is one, else standard input as
// it is; the screen likewise with standard output.  So a session whose
// standard output goes to a file still shows on the screen, and keys work
// with standard input redirected.  Messages stay on the standard streams
// (messages.h).
//
// Signals: the terminating ones (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals; SIGHUP not when it was inherited as ignored) put the console back, clear the port's exclusive flag
// and end the process with 128 + the signal; the crash signals do the same
// and then end it as the crash would.  SIGPIPE and SIGXFSZ are ignored: the
// write fails and is handled where it happens.  SIGTSTP gives the console
// back in its own mode, then stops the process; SIGCONT makes it raw again
// (when the process is in the foreground).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

namespace platform {

// The descriptors of the keyboard and the screen (chosen at the first call,
// see above), and whether the keyboard is a terminal.
int KeyboardFd();
int ScreenFd();
bool KeyboardIsTerminal();

// A message about to be written to the console (messages.cpp) brackets its
// check of the console's mode and its write with these.  While a message is
// between them the console is not switched into raw mode (the switch waits
// for it, a little while at most), and a message that begins while the
// switch is under way is told so: ConsoleMessageBegin returns true when the message
// must give its line feeds their carriage returns itself although the
// console may not look raw yet.  Lock-free.
bool ConsoleMessageBegin();
void ConsoleMessageEnd();

// Puts the console's terminal(s), when they are terminals, into raw mode
// the first time it is called; later calls do nothing.  Saves the settings
// in force first and arranges that they are put back on every way out.
// Returns false when a terminal could not be put in raw mode (a message has
// been written to standard error).
bool ConsoleEnterRaw();

// Puts the saved console settings back, if they were changed, for good:
// only the end of the process comes after it.  Async-signal-safe.
void ConsoleRestore();

// Counts the console's mode changes made here (also those of the stop and
// continue handlers), so that a caller can keep what it learnt of the mode
// until the count moves.
unsigned ConsoleModeChanges();

// Whether InstallExitHandlers (exit_handlers.h) has set SIGPIPE and SIGXFSZ to be ignored, so
// that a write that would raise them just fails (EPIPE, EFBIG).
bool WriteSignalsIgnored();

// Ends the process as the terminating signal sig does (console back,
// exclusive flag cleared, code 128 + sig).  Async-signal-safe.
[[noreturn]] void EndAsSignal(int sig);

// What every way out does before the process ends: the exclusive flag
// cleared, the console back.  Async-signal-safe.
void PrepareProcessEnd();

}  // namespace platform
