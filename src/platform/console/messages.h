// SPDX-License-Identifier: MIT
// Message output on standard output and standard error, as text streams.
//
// On a terminal every line feed goes out as CR LF, also one that follows a
// carriage return ("\r\n" shows as CR CR LF), so a message reads the same in
// raw mode as in cooked mode.  When the stream is not a terminal the text
// is written as it is.  Messages stay on the standard streams, also when
// the console services use the controlling terminal instead.  Every call
// writes its text out before it returns (no buffering), so messages and
// VioWrtTTY output appear in the order written.  A message is never cut,
// however long.
//
// A stream that does not take a message (a pipe or socket nobody reads)
// holds the caller a second at most: the message is dropped, and so are the
// next ones for which the stream has no room at once, until one goes out
// whole again.  Terminals and regular files take every message whole.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

// Writes the text followed by one line feed to standard output.
void StdOutLine(const char* text);

// Formatted output to standard output / standard error; nothing appended.
void StdOutPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StdErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether any write to standard output has failed so far (a full disk, a
// closed descriptor, a reader gone), or was dropped because the stream took
// nothing: for a program whose output is its result.
bool StdOutFailed();
