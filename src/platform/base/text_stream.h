// SPDX-License-Identifier: MIT
// Reading a file as a stream, in binary or in text mode.
//
// Linux has no text mode of its own, so this layer gives the one the upload
// relies on:
//   - a carriage return immediately followed by a line feed is dropped, so
//     the pair reads as one line feed, also when the pair is split between
//     two reads (the byte after a carriage return that ends a read is looked
//     at and kept for the next read);
//   - any other carriage return stays, also one that is the last byte;
//   - the first Ctrl-Z (1Ah) ends the data for good: the read gives the
//     bytes before it and every later read reports the end.
// A text-mode read may therefore give fewer bytes than asked before the end;
// it never gives none before the end.  A binary-mode read gives the bytes
// unchanged and fewer than asked only at the end.
//
// The end of the data and a failed read are reported apart (StreamResult).
// Bytes that came before a failure are delivered first; the failure is then
// reported by the next read and by every read after it.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <array>
#include <cstddef>

#include "platform/base/os2types.h"

enum class StreamMode { Text, Binary };

enum class StreamResult {
  Data,     // *pcbRead bytes were delivered (at least one when any was asked for)
  End,      // the end of the data: nothing was delivered, and nothing will be
  Failed,   // the file could not be read: nothing was delivered
  Waiting,  // a FIFO or device has nothing yet: nothing was delivered; read again
};

// What a byte source reports for one read.
enum class SourceResult {
  Data,     // *got bytes, at least one, at most the count asked for
  End,      // no more bytes
  Failed,   // the source could not be read
  Waiting,  // nothing yet; more may come later
};

// A source of raw bytes: fills up to n bytes (n > 0) of buf.  It may give
// fewer than asked at any time.  The conversion core below reads only
// through this, so it runs the same over a file, a test's table or a fuzzer's
// input.
struct ByteSource {
  SourceResult (*read)(void* context, BYTE* buf, std::size_t n, std::size_t* got);
  void* context;
};

// The reading state of one stream: what the text rules carry from one read
// to the next.  Zero-initialised is the state of a stream at its start.
struct StreamState {
  bool ended;        // the end came (end of the source, or a Ctrl-Z in text mode)
  bool failed;       // a read of the source failed; reported from now on
  bool havePending;  // a byte looked at after a carriage return (or the carriage
                     // return itself, while what follows it has not come), not yet delivered
  bool waiting;      // the source had nothing yet during this read
  BYTE pending;
};

// The conversion core: one read of up to cb bytes into buf under the rules
// of mode, through the source.  Sets *pcbRead always (0 unless Data).
StreamResult StreamReadFrom(StreamState* state, StreamMode mode, const ByteSource& source, BYTE* buf, USHORT cb,
                            PUSHORT pcbRead);

// What a regular file's reads take from it at a time: the caller's reads
// of a few bytes are served from here, so that a file goes through one
// system call per this many bytes rather than one per caller's read.
inline constexpr std::size_t kStreamReadAhead = 16384;

// An open file.  The stream belongs to the caller; it is valid from a
// successful StreamOpen until StreamClose.
struct FileStream {
  int fd;
  StreamMode mode;
  StreamState state;
  bool readsAhead;  // a regular file: read kStreamReadAhead bytes at a time
  std::size_t aheadAt;
  std::size_t aheadEnd;  // the bytes [aheadAt, aheadEnd) of ahead are read and not yet given
  std::array<BYTE, kStreamReadAhead> ahead;
};

// A regular file is read ahead in large reads; what it gives is the same as
// with reads of the caller's size.  A FIFO or device is read only as far as
// the caller asks, so that nothing is taken from it that is not used: such
// a read gives what is there, waiting at most half a second
// for the first byte; with nothing by then the read reports Waiting, so
// that the reader can look at the keyboard between reads.
//
// Opens the path exactly as typed, for reading only, sharing it with every
// other user of the file; refused (ERROR_SHARING_VIOLATION) only while
// another opener denies reading (share_locks.h).  The file must exist; a
// directory is refused.  Opening never waits (a FIFO without a writer opens
// at once and reads as empty).  The console's terminal and an open port
// are refused (own_devices.h).  Returns 0, or nonzero (ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_TOO_MANY_OPEN_FILES, ERROR_SHARING_VIOLATION,
// ERROR_OPEN_FAILED) with
// nothing open.
USHORT StreamOpen(const char* path, StreamMode mode, FileStream* stream);

// Reads up to cb bytes into buf.  See StreamResult; *pcbRead is always set.
StreamResult StreamRead(FileStream* stream, BYTE* buf, USHORT cb, PUSHORT pcbRead);

// Closes the stream.  Returns 0, or nonzero when it was not open.
USHORT StreamClose(FileStream* stream);
