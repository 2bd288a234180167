// The console's terminal mode and the ways out of the process.  Internal to
// the platform layer.
#pragma once

namespace platform {

// Puts standard input, when it is a terminal, into raw mode the first time it
// is called; later calls do nothing.  Saves the settings in force first and
// arranges that they are put back on every way out (normal exit, DosExit,
// SIGTERM, SIGHUP, SIGQUIT, SIGINT, crash signals).
void ConsoleEnterRaw();

// A message about to be written to the console (messages.cpp) brackets its
// check of the console's mode and its write with these.  While a message is
// between them the console is not switched into raw mode (the switch waits
// for it, a little while at most), and a message that begins while the
// switch is under way is told so: ConsoleMessageBegin returns true when the message
// must give its line feeds their carriage returns itself although the
// console may not look raw yet.  Lock-free.
bool ConsoleMessageBegin();
void ConsoleMessageEnd();

// Puts the saved console settings back, if they were changed.  Async-signal-
// safe and safe to call more than once.
void ConsoleRestore();

// Counts the console's mode changes made here, so that a caller can keep
// what it learnt of the mode until the count moves.
unsigned ConsoleModeChanges();

// Installs the handlers for terminating and crash signals (idempotent).
void InstallExitHandlers();

}  // namespace platform
