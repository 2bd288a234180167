// SPDX-License-Identifier: MIT
// DosOpen, DosRead, DosWrite, DosClose: regular files and the serial port.
#include "platform/files/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/exit_release.h"
#include "platform/base/handles.h"
#include "platform/base/io.h"
#include "platform/base/own_devices.h"
#include "platform/base/share_locks.h"
#include "platform/files/shared_folder_links.h"
#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/serial_io.h"
#include "platform/serial_driver/serial_open.h"
#include "platform/serial_driver/serial_port.h"

namespace {

constexpr USHORT kExistsActionMask = 0x000F;
constexpr USHORT kNewActionMask = 0x00F0;
constexpr USHORT kAccessMask = 0x0007;
constexpr USHORT kShareMask = 0x0070;

constexpr USHORT kActionOpened = 1;
constexpr USHORT kActionCreated = 2;
constexpr USHORT kActionReplaced = 3;

constexpr int kCreateMode = 0666;  // less the umask, as every program creates files

// Closes a descriptor this layer opened; EINTR and EIO from close leave it
// closed on Linux, so there is nothing to retry or undo.
void CloseFd(int fd) { (void)close(fd); }

struct OpenRequest {
  bool openIfExists;
  bool replaceIfExists;
  bool createIfNew;
  int access;  // O_RDONLY, O_WRONLY or O_RDWR
  USHORT share;
};

using OpenFunction = int (*)(const char*, int, mode_t);
int PlainOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

// Opens or creates the path as the request says.  O_NONBLOCK keeps the open
// of a serial device from waiting for carrier; it is taken off again for
// anything that does not become the port.  An open that may create or
// empty a file (the capture file, a receive target) follows no link planted
// in a shared folder (shared_folder_links.h).  Returns the descriptor, or
// -1 with errno; *action tells whether the file existed.
int OpenPath(const char* path, const OpenRequest& req, USHORT* action) {
  const int base = req.access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const OpenFunction openFile = req.createIfNew || req.replaceIfExists ? platform::OpenRefusingPlantedLinks : PlainOpen;
  // Two rounds cover a file that appears or vanishes between the attempts.
  for (int round = 0; round < 2; ++round) {
    if (req.createIfNew) {
      const int fd = openFile(path, base | O_CREAT | O_EXCL, kCreateMode);
      if (fd >= 0) {
        *action = kActionCreated;
        return fd;
      }
      if (errno != EEXIST) return -1;
      if (!req.openIfExists && !req.replaceIfExists) return -1;  // fail-if-exists: EEXIST
    }
    const int fd = openFile(path, base, 0);
    if (fd >= 0) {
      *action = req.replaceIfExists ? kActionReplaced : kActionOpened;
      return fd;
    }
    if (errno != ENOENT || !req.createIfNew) return -1;
  }
  return -1;  // errno is that of the last attempt
}

// The serial port is held with an exclusive flock (and a real device with
// TIOCEXCL as well, serial_device.h), so that a second open by any process
// fails at once.  The kernel drops the flock with its holder, however that
// ends.
bool LockPort(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Takes the sharing mode of a regular file (share_locks.h).  Other objects
// (FIFOs, devices used as files) have no contents to protect: no locks.
USHORT LockForSharing(int fd, const OpenRequest& req) {
  platform::ShareRequest share{};
  share.read = req.access != O_WRONLY;
  share.write = req.access != O_RDONLY;
  share.denyRead = req.share == OPEN_SHARE_DENYREADWRITE || req.share == OPEN_SHARE_DENYREAD;
  share.denyWrite = req.share == OPEN_SHARE_DENYREADWRITE || req.share == OPEN_SHARE_DENYWRITE;
  switch (platform::TakeShareLocks(fd, share)) {
    case platform::ShareResult::Granted: return 0;
    case platform::ShareResult::Refused: return ERROR_SHARING_VIOLATION;
    case platform::ShareResult::Failed: break;
  }
  return ERROR_OPEN_FAILED;
}

// A FIFO to be written is opened write-only, without waiting: opened with
// read access the program would itself be the reader, so a FIFO nobody
// reads would take writes until it is full and then hold the writer for
// ever.  Without a reader the open fails (ENXIO).  The descriptor opened
// first is closed before, or it would count as that reader.
int ReopenFifoForWriting(int fd, const char* path) {
  CloseFd(fd);
  const int fifo = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return -1;
  struct stat st {};
  if (fstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) {  // replaced meanwhile by something else
    CloseFd(fifo);
    errno = EACCES;
    return -1;
  }
  return fifo;
}

// How long one write to something other than a regular file (a FIFO, a
// device used as a file) may wait for room in all: a slow or stalled reader
// costs the writer at most this, then the write fails with the count that
// went in.  Such descriptors stay non-blocking for this.
// After a write that ran out of that time, the next ones to the same handle
// take only the room there is, without waiting, until one goes through
// whole: a reader that has stopped costs the writer one wait, not one for
// every write.
constexpr int kStreamWriteLimitMs = 1000;
std::array<std::atomic<bool>, platform::kHandleSlots> g_streamStalled{};

// Blocks SIGPIPE and SIGXFSZ in the calling thread for one file write, so
// that a FIFO whose reader has gone (EPIPE) or a file at its size limit
// (EFBIG) fails the write instead of ending the process; a signal that the
// write raised meanwhile is taken off again.  Where the process ignores
// both (the program does, from its start) there is nothing to block.
struct FileWriteSignals {
  sigset_t blocked{};
  sigset_t before{};
  bool masked = false;
  bool raised = false;  // a write failed with EPIPE or EFBIG: its signal may be pending
  FileWriteSignals() {
    if (platform::WriteSignalsIgnored()) return;  // the write fails by itself: nothing to block
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGXFSZ);
    masked = pthread_sigmask(SIG_BLOCK, &blocked, &before) == 0;  // on failure: the default actions
  }
  ~FileWriteSignals() {
    if (!masked) return;
    sigset_t pending;
    if (raised && sigpending(&pending) == 0) {
      for (int sig : {SIGPIPE, SIGXFSZ}) {
        if (sigismember(&before, sig) || !sigismember(&pending, sig)) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        (void)sigtimedwait(&one, nullptr, &now);  // taken if there; nothing else to do
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);  // cannot fail for a mask it gave
  }
  FileWriteSignals(const FileWriteSignals&) = delete;
  FileWriteSignals& operator=(const FileWriteSignals&) = delete;
};

// Writes n bytes to a file, counting what went in.  A non-blocking
// descriptor waits for room at most waitMs in all.
USHORT WriteToFile(int fd, const BYTE* p, std::size_t n, int waitMs, std::size_t* done) {
  FileWriteSignals signals;
  long long deadline = -1;  // the clock is read only once a write has to wait
  *done = 0;
  while (*done < n) {
    const ssize_t w = write(fd, p + *done, n - *done);
    if (w > 0) {
      *done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (deadline < 0) deadline = platform::MonotonicMs() + waitMs;
      const long long left = deadline - platform::MonotonicMs();
      if (left > 0 && platform::WaitFor(fd, true, static_cast<int>(left)) == platform::WaitResult::Ready) continue;
      return ERROR_WRITE_FAULT;  // no room in time, or the reader has gone
    }
    signals.raised = w < 0 && (errno == EPIPE || errno == EFBIG);
    return ERROR_WRITE_FAULT;  // an error (EPIPE, ENOSPC, EFBIG, EIO...), or a write that took nothing
  }
  return 0;
}

bool ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool Truncate(int fd, off_t size) {
  for (;;) {
    if (ftruncate(fd, size) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The open's flags and mode as a request; ERROR_INVALID_PARAMETER for a
// combination that means nothing.
USHORT ParseOpenRequest(USHORT fsOpenFlags, USHORT fsOpenMode, OpenRequest* req) {
  const USHORT existsAction = fsOpenFlags & kExistsActionMask;
  const USHORT newAction = fsOpenFlags & kNewActionMask;
  if ((fsOpenFlags & ~(kExistsActionMask | kNewActionMask)) != 0 || existsAction > 2 ||
      newAction > OPEN_ACTION_CREATE_IF_NEW ||
      (existsAction == OPEN_ACTION_FAIL_IF_EXISTS && newAction == OPEN_ACTION_FAIL_IF_NEW)) {
    return ERROR_INVALID_PARAMETER;
  }
  req->openIfExists = existsAction == OPEN_ACTION_OPEN_IF_EXISTS;
  req->replaceIfExists = existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
  req->createIfNew = newAction == OPEN_ACTION_CREATE_IF_NEW;
  switch (fsOpenMode & kAccessMask) {
    case OPEN_ACCESS_READONLY: req->access = O_RDONLY; break;
    case OPEN_ACCESS_WRITEONLY: req->access = O_WRONLY; break;
    case OPEN_ACCESS_READWRITE: req->access = O_RDWR; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  req->share = fsOpenMode & kShareMask;
  return 0;
}

// The path the name opens.  Only an open that can neither create nor
// replace names a device; the capture and receive files are paths as typed,
// whatever they look like.
USHORT PathToOpen(const char* pszName, USHORT fsOpenFlags, char* path, std::size_t size) {
  if (fsOpenFlags == (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW)) {
    const auto r = platform::ResolveDeviceName(pszName, platform::kDeviceDirectory, path, size);
    const bool opens = r == platform::NameResolution::Device || r == platform::NameResolution::AsTyped;
    return opens ? 0 : ERROR_FILE_NOT_FOUND;  // too long, or a port name that names no device
  }
  const int n = snprintf(path, size, "%s", pszName);
  return n < 0 || static_cast<std::size_t>(n) >= size ? ERROR_FILE_NOT_FOUND : 0;
}

// What an open file (not the port) needs once its sharing lock is held:
// blocking writes for a regular file, and the emptying or size asked for.
USHORT FinishFileOpen(int fd, const struct stat& st, USHORT action, ULONG ulFSize) {
  if (!S_ISREG(st.st_mode)) return 0;  // only a regular file blocks: see kStreamWriteLimitMs for the others
  if (!ClearNonBlocking(fd)) return ERROR_OPEN_FAILED;
  // Emptied only now that the lock is held: a file another opener holds
  // against writing is refused before this and left as it was.
  if (action == kActionReplaced && !Truncate(fd, 0)) return ERROR_ACCESS_DENIED;
  if (action != kActionOpened && ulFSize > 0 && !Truncate(fd, static_cast<off_t>(ulFSize))) {
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

// A port whose kind opens it by its path (a device server's line): only
// the port's own open, read and write, denying both to others; there is no
// such file to open.
USHORT OpenPortByPath(const char* path, const OpenRequest& req, PHFILE phf, PUSHORT pusAction) {
  if (req.access != O_RDWR || req.share != OPEN_SHARE_DENYREADWRITE || req.createIfNew || req.replaceIfExists) {
    return ERROR_ACCESS_DENIED;
  }
  const auto slot = platform::HandleReserve();
  if (!slot) return ERROR_TOO_MANY_OPEN_FILES;
  int fd = -1;
  const USHORT rc = platform::SerialOpenPath(*slot, path, &fd);
  if (rc != 0) {
    platform::HandleUnreserve(*slot);
    return rc;
  }
  g_streamStalled[*slot].store(false, std::memory_order_relaxed);
  *phf = platform::HandlePublish(*slot, fd, platform::HandleKind::Serial);
  *pusAction = kActionOpened;
  return 0;
}

}  // namespace

USHORT DosOpen(const char* pszName, PHFILE phf, PUSHORT pusAction, ULONG ulFSize, USHORT usAttr, USHORT fsOpenFlags,
               USHORT fsOpenMode, ULONG ulReserved) {
  (void)usAttr;  // no file attributes on Linux beyond the permissions the umask gives
  (void)ulReserved;
  if (pszName == nullptr || phf == nullptr || pusAction == nullptr) return ERROR_INVALID_PARAMETER;
  OpenRequest req{};
  if (const USHORT rc = ParseOpenRequest(fsOpenFlags, fsOpenMode, &req); rc != 0) return rc;
  char path[4096];
  if (const USHORT rc = PathToOpen(pszName, fsOpenFlags, path, sizeof path); rc != 0) return rc;

  if (platform::SerialOpensPath(path)) return OpenPortByPath(path, req, phf, pusAction);

  const auto slot = platform::HandleReserve();
  if (!slot) return ERROR_TOO_MANY_OPEN_FILES;

  USHORT action = kActionOpened;
  int fd = OpenPath(path, req, &action);
  if (fd < 0) {
    const USHORT rc = platform::OpenErrorFromErrno(errno);
    platform::HandleUnreserve(*slot);
    return rc;
  }
  USHORT rc = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) rc = ERROR_OPEN_FAILED;
  if (rc == 0 && S_ISFIFO(st.st_mode) && req.access != O_RDONLY) {
    fd = ReopenFifoForWriting(fd, path);
    if (fd < 0) {
      rc = errno == ENXIO ? ERROR_OPEN_FAILED : platform::OpenErrorFromErrno(errno);
      platform::HandleUnreserve(*slot);
      return rc;
    }
  }
  const bool isPort = rc == 0 && S_ISCHR(st.st_mode) && isatty(fd) == 1 && req.access == O_RDWR &&
                      req.share == OPEN_SHARE_DENYREADWRITE;
  if (rc == 0 && isPort && !LockPort(fd)) rc = platform::OpenErrorFromErrno(errno);
  if (rc == 0 && !isPort) rc = platform::OwnDeviceRefusal(st);
  if (rc == 0 && S_ISREG(st.st_mode)) rc = LockForSharing(fd, req);
  if (rc == 0) rc = isPort ? platform::SerialOpen(*slot, fd, path) : FinishFileOpen(fd, st, action, ulFSize);
  if (rc != 0) {
    CloseFd(fd);  // the flock goes with it
    platform::HandleUnreserve(*slot);
    return rc;
  }
  g_streamStalled[*slot].store(false, std::memory_order_relaxed);
  *phf = platform::HandlePublish(*slot, fd, isPort ? platform::HandleKind::Serial : platform::HandleKind::File);
  *pusAction = action;
  return 0;
}

USHORT DosRead(HFILE hf, PVOID pBuf, USHORT cbBuf, PUSHORT pcbRead) {
  if (pcbRead == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbRead = 0;
  if (pBuf == nullptr && cbBuf > 0) return ERROR_INVALID_PARAMETER;
  const auto ref = platform::HandleLookup(hf);
  if (!ref) return ERROR_INVALID_HANDLE;
  if (ref->kind == platform::HandleKind::Serial) {
    return platform::SerialRead(platform::PortAt(ref->slot), ref->fd, pBuf, cbBuf, pcbRead);
  }
  // A file read is short only at the end of the file.
  char* p = static_cast<char*>(pBuf);
  USHORT total = 0;
  while (total < cbBuf) {
    const ssize_t r = read(ref->fd, p + total, cbBuf - total);
    if (r > 0) {
      total = static_cast<USHORT>(total + r);
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    *pcbRead = total;
    return ERROR_READ_FAULT;
  }
  *pcbRead = total;
  return 0;
}

USHORT DosWrite(HFILE hf, const void* pBuf, USHORT cbBuf, PUSHORT pcbWritten) {
  if (pcbWritten == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbWritten = 0;
  if (pBuf == nullptr && cbBuf > 0) return ERROR_INVALID_PARAMETER;
  const auto ref = platform::HandleLookup(hf);
  if (!ref) return ERROR_INVALID_HANDLE;
  if (ref->kind == platform::HandleKind::Serial) {
    return platform::SerialWrite(platform::PortAt(ref->slot), ref->fd, pBuf, cbBuf, pcbWritten);
  }
  if (cbBuf == 0) return 0;
  std::atomic<bool>& stalled = g_streamStalled[ref->slot];
  const int waitMs = stalled.load(std::memory_order_relaxed) ? 0 : kStreamWriteLimitMs;
  std::size_t done = 0;
  const USHORT rc = WriteToFile(ref->fd, static_cast<const BYTE*>(pBuf), cbBuf, waitMs, &done);
  stalled.store(rc != 0, std::memory_order_relaxed);
  *pcbWritten = static_cast<USHORT>(done);
  return rc;
}

USHORT DosClose(HFILE hf) {
  // No lock (platform.h: a thread may be suspended anywhere); the
  // descriptor is swapped out of the table atomically.
  const auto ref = platform::HandleDetach(hf);
  if (!ref) return ERROR_INVALID_HANDLE;
  USHORT rc = 0;
  if (ref->kind == platform::HandleKind::Serial) {
    rc = platform::SerialRelease(ref->slot, ref->fd);
    platform::LetGoOfExclusive(ref->fd);
  }
  CloseFd(ref->fd);
  platform::HandleFree(ref->slot);
  return rc;
}
