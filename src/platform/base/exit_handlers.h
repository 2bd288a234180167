// SPDX-License-Identifier: MIT
// The ways out of the process: installed once, first thing in main.
//
// InstallExitHandlers sets up what every way out does, so that the user's
// terminal is left as it was and the port is let go whichever way the
// process ends:
// - at exit() and DosExit: the console's saved settings put back, the port's
//   exclusive flag cleared;
// - on a terminating signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1,
//   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the
//   real-time signals): the same, then the process ends with 128 + the
//   signal; on a crash signal the same, then the crash goes on;
// - SIGHUP inherited as ignored (nohup) stays ignored; a console that hangs
//   up still ends the process as SIGHUP would (keyboard.h);
// - SIGPIPE and SIGXFSZ ignored: the write fails and is handled where it
//   happens;
// - SIGTSTP gives the console back in its own mode before the stop, SIGCONT
//   makes it raw again (in the foreground).
// A second call does nothing.  A handler that cannot be installed is
// reported on standard error; the others are installed all the same.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

void InstallExitHandlers();
