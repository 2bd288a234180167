// SPDX-License-Identifier: MIT
// File streams in binary and text mode: the reading rules over any byte
// source, and the file that is the source in the program.
#include "platform/base/text_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/io.h"
#include "platform/base/own_devices.h"
#include "platform/base/share_locks.h"

namespace {

constexpr BYTE kCarriageReturn = 0x0D;
constexpr BYTE kLineFeed = 0x0A;
constexpr BYTE kCtrlZ = 0x1A;

// Moves raw bytes into buf[0, n): the byte kept from the last read first,
// then from the source until buf is full, the source ends or fails.  In
// text mode it stops after the bytes that hold a Ctrl-Z, since nothing
// after it is ever used.  Returns how many bytes are in buf.
std::size_t Fill(StreamState* st, StreamMode mode, const ByteSource& source, BYTE* buf, std::size_t n) {
  std::size_t filled = 0;
  if (st->havePending) {
    buf[filled++] = st->pending;
    st->havePending = false;
    if (mode == StreamMode::Text && buf[0] == kCtrlZ) return filled;
  }
  while (filled < n && !st->ended && !st->failed) {
    std::size_t got = 0;
    switch (source.read(source.context, buf + filled, n - filled, &got)) {
      case SourceResult::Data:
        // A source that claims data and gives none, or more than there was
        // room for, has broken down: treat it as a failed read rather than
        // loop on it or trust the count.
        if (got == 0 || got > n - filled) {
          st->failed = true;
          break;
        }
        if (mode == StreamMode::Text && std::memchr(buf + filled, kCtrlZ, got) != nullptr) {
          return filled + got;
        }
        filled += got;
        break;
      case SourceResult::End: st->ended = true; break;
      case SourceResult::Failed: st->failed = true; break;
      case SourceResult::Waiting: st->waiting = true; return filled;
    }
  }
  return filled;
}

// Looks at the byte after a carriage return that ends the raw bytes and
// keeps it for the next read.  Returns true and the byte when there is one.
bool LookAhead(StreamState* st, const ByteSource& source, BYTE* next) {
  if (st->ended || st->failed) return false;
  std::size_t got = 0;
  switch (source.read(source.context, next, 1, &got)) {
    case SourceResult::Data:
      if (got != 1) {
        st->failed = true;  // as in Fill: a count that cannot be is a failure
        return false;
      }
      st->pending = *next;
      st->havePending = true;
      return true;
    case SourceResult::End: st->ended = true; return false;
    case SourceResult::Failed: st->failed = true; return false;
    case SourceResult::Waiting: st->waiting = true; return false;
  }
  return false;
}

// One pass of the text rules over buf[0, filled), in place (the output never
// runs ahead of the input).  Returns the count of bytes kept.
std::size_t ConvertText(StreamState* st, const ByteSource& source, BYTE* buf, std::size_t filled) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < filled; ++i) {
    const BYTE c = buf[i];
    if (c == kCtrlZ) {
      // The end for good: what follows, a failure of reading it included,
      // is never looked at.
      st->ended = true;
      st->failed = false;
      st->havePending = false;
      break;
    }
    if (c == kCarriageReturn && i + 1 < filled) {
      if (buf[i + 1] == kLineFeed) continue;  // the line feed that follows stands for the pair
    } else if (c == kCarriageReturn) {
      BYTE next = 0;
      const bool looked = LookAhead(st, source, &next);
      if (looked && next == kLineFeed) continue;
      if (!looked && st->waiting && !st->ended && !st->failed) {
        // What follows has not come yet: the carriage return waits for it.
        st->pending = c;
        st->havePending = true;
        break;
      }
    }
    buf[out++] = c;
  }
  return out;
}

StreamResult Outcome(const StreamState& st, std::size_t delivered, PUSHORT pcbRead) {
  *pcbRead = static_cast<USHORT>(delivered);
  if (delivered > 0) return StreamResult::Data;
  if (st.failed) return StreamResult::Failed;
  return st.ended ? StreamResult::End : StreamResult::Waiting;
}

constexpr int kWaitForDataMs = 500;

// The file as a byte source.  A regular file's descriptor blocks; any
// other stays non-blocking and is waited for at most kWaitForDataMs.
SourceResult ReadFd(void* context, BYTE* buf, std::size_t n, std::size_t* got) {
  const int fd = *static_cast<const int*>(context);
  *got = 0;
  bool waited = false;
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return SourceResult::Data;
    }
    if (r == 0) return SourceResult::End;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SourceResult::Failed;
    if (waited) return SourceResult::Waiting;
    switch (platform::WaitFor(fd, false, kWaitForDataMs)) {
      case platform::WaitResult::Ready:
      case platform::WaitResult::Hangup:  // the read tells the end (or data before it)
      case platform::WaitResult::TimedOut: waited = true; continue;
      case platform::WaitResult::Failed:
      case platform::WaitResult::Woken: return SourceResult::Failed;  // no wake descriptor: cannot happen
    }
  }
}

// A regular file as a byte source: served from the bytes read ahead, which
// are refilled by one large read when they run out.  The file's descriptor
// blocks, so a read gives data, the end or a failure.
SourceResult ReadAhead(void* context, BYTE* buf, std::size_t n, std::size_t* got) {
  auto* stream = static_cast<FileStream*>(context);
  *got = 0;
  while (stream->aheadAt == stream->aheadEnd) {
    const ssize_t r = read(stream->fd, stream->ahead.data(), stream->ahead.size());
    if (r == 0) return SourceResult::End;
    if (r < 0) {
      if (errno == EINTR) continue;
      return SourceResult::Failed;
    }
    stream->aheadAt = 0;
    stream->aheadEnd = static_cast<std::size_t>(r);
  }
  const std::size_t take = std::min(n, stream->aheadEnd - stream->aheadAt);
  std::memcpy(buf, stream->ahead.data() + stream->aheadAt, take);
  stream->aheadAt += take;
  *got = take;
  return SourceResult::Data;
}

// Closing a descriptor that was only read: EINTR and EIO leave it closed on
// Linux and nothing written can be lost, so the result is not needed.
void CloseFd(int fd) { (void)close(fd); }

}  // namespace

StreamResult StreamReadFrom(StreamState* state, StreamMode mode, const ByteSource& source, BYTE* buf, USHORT cb,
                            PUSHORT pcbRead) {
  *pcbRead = 0;
  state->waiting = false;
  // A byte kept from the last read is never left behind by an end or a
  // failure (both come only after it has been delivered), so these two
  // flags alone say that nothing more will come.
  if (state->failed) return StreamResult::Failed;
  if (state->ended) return StreamResult::End;
  if (cb == 0) return StreamResult::Data;

  if (mode == StreamMode::Binary) return Outcome(*state, Fill(state, mode, source, buf, cb), pcbRead);

  // Only a single carriage return whose line feed is kept for the next read
  // converts to nothing; go on then, so that a read before the end always
  // delivers something.
  std::size_t out = 0;
  while (out == 0 && !state->ended && !state->failed && !state->waiting) {
    out = ConvertText(state, source, buf, Fill(state, mode, source, buf, cb));
  }
  return Outcome(*state, out, pcbRead);
}

USHORT StreamOpen(const char* path, StreamMode mode, FileStream* stream) {
  if (path == nullptr || stream == nullptr) return ERROR_INVALID_PARAMETER;
  // O_NONBLOCK so that a FIFO does not wait for a writer, kept for anything
  // but a regular file (see ReadFd); O_NOCTTY so that a terminal named here
  // never becomes ours.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return platform::OpenErrorFromErrno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    CloseFd(fd);
    return platform::OpenErrorFromErrno(err);
  }
  if (S_ISDIR(st.st_mode)) {
    CloseFd(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (const USHORT rc = platform::OwnDeviceRefusal(st); rc != 0) {  // the console, the port
    CloseFd(fd);
    return rc;
  }
  // A reader that shares with everyone: refused only by an opener that
  // denies reading, and seen by one that would deny it later.
  if (S_ISREG(st.st_mode)) {
    const platform::ShareResult share = platform::TakeShareLocks(fd, platform::ShareRequest{true, false, false, false});
    if (share != platform::ShareResult::Granted) {
      CloseFd(fd);
      return share == platform::ShareResult::Refused ? ERROR_SHARING_VIOLATION : ERROR_OPEN_FAILED;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  if (S_ISREG(st.st_mode) && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    CloseFd(fd);
    return ERROR_OPEN_FAILED;
  }
  stream->fd = fd;
  stream->mode = mode;
  stream->state = StreamState{};
  stream->readsAhead = S_ISREG(st.st_mode);
  stream->aheadAt = 0;
  stream->aheadEnd = 0;
  return 0;
}

StreamResult StreamRead(FileStream* stream, BYTE* buf, USHORT cb, PUSHORT pcbRead) {
  if (stream == nullptr || stream->fd < 0) {
    if (pcbRead != nullptr) *pcbRead = 0;
    return StreamResult::Failed;
  }
  const ByteSource source = stream->readsAhead ? ByteSource{ReadAhead, stream} : ByteSource{ReadFd, &stream->fd};
  return StreamReadFrom(&stream->state, stream->mode, source, buf, cb, pcbRead);
}

USHORT StreamClose(FileStream* stream) {
  if (stream == nullptr || stream->fd < 0) return ERROR_INVALID_HANDLE;
  CloseFd(stream->fd);
  stream->fd = -1;
  return 0;
}
