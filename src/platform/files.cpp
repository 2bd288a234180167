// DosOpen, DosRead, DosWrite, DosClose: regular files and the serial port.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device_names.h"
#include "platform/errors.h"
#include "platform/exit_release.h"
#include "platform/handles.h"
#include "platform/io.h"
#include "platform/serial_io.h"
#include "platform/serial_open.h"
#include "platform/serial_port.h"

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

// Opens or creates the path as the request says.  O_NONBLOCK keeps the open
// of a serial device from waiting for carrier; it is taken off again for
// anything that does not become the port.  Returns the descriptor, or -1
// with errno; *action tells whether the file existed.
int OpenPath(const char* path, const OpenRequest& req, USHORT* action) {
  const int base = req.access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Two rounds cover a file that appears or vanishes between the attempts.
  for (int round = 0; round < 2; ++round) {
    if (req.createIfNew) {
      const int fd = open(path, base | O_CREAT | O_EXCL, kCreateMode);
      if (fd >= 0) {
        *action = kActionCreated;
        return fd;
      }
      if (errno != EEXIST) return -1;
      if (!req.openIfExists && !req.replaceIfExists) return -1;  // fail-if-exists: EEXIST
    }
    const int fd = open(path, base);
    if (fd >= 0) {
      *action = req.replaceIfExists ? kActionReplaced : kActionOpened;
      return fd;
    }
    if (errno != ENOENT || !req.createIfNew) return -1;
  }
  return -1;  // errno is that of the last attempt
}

// Takes the flock the sharing mode asks for, without waiting.
bool LockForSharing(int fd, USHORT share) {
  int op = 0;
  if (share == OPEN_SHARE_DENYREADWRITE || share == OPEN_SHARE_DENYREAD) op = LOCK_EX;
  if (share == OPEN_SHARE_DENYWRITE) op = LOCK_SH;
  if (op == 0) return true;  // deny-none: no lock
  for (;;) {
    if (flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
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

}  // namespace

USHORT DosOpen(const char* pszName, PHFILE phf, PUSHORT pusAction, ULONG ulFSize, USHORT usAttr,
               USHORT fsOpenFlags, USHORT fsOpenMode, ULONG ulReserved) {
  (void)usAttr;      // no file attributes on Linux beyond the permissions the umask gives
  (void)ulReserved;
  if (pszName == nullptr || phf == nullptr || pusAction == nullptr) return ERROR_INVALID_PARAMETER;

  const USHORT existsAction = fsOpenFlags & kExistsActionMask;
  const USHORT newAction = fsOpenFlags & kNewActionMask;
  if ((fsOpenFlags & ~(kExistsActionMask | kNewActionMask)) != 0 || existsAction > 2 ||
      newAction > OPEN_ACTION_CREATE_IF_NEW ||
      (existsAction == OPEN_ACTION_FAIL_IF_EXISTS && newAction == OPEN_ACTION_FAIL_IF_NEW)) {
    return ERROR_INVALID_PARAMETER;
  }
  OpenRequest req{};
  req.openIfExists = existsAction == OPEN_ACTION_OPEN_IF_EXISTS;
  req.replaceIfExists = existsAction == OPEN_ACTION_REPLACE_IF_EXISTS;
  req.createIfNew = newAction == OPEN_ACTION_CREATE_IF_NEW;
  switch (fsOpenMode & kAccessMask) {
    case OPEN_ACCESS_READONLY:
      req.access = O_RDONLY;
      break;
    case OPEN_ACCESS_WRITEONLY:
      req.access = O_WRONLY;
      break;
    case OPEN_ACCESS_READWRITE:
      req.access = O_RDWR;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  req.share = fsOpenMode & kShareMask;

  // Only an open that can neither create nor replace names a device; the
  // capture and receive files are paths as typed, whatever they look like.
  char path[4096];
  if (fsOpenFlags == (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW)) {
    const auto r = platform::ResolveDeviceName(pszName, platform::kDeviceDirectory, path, sizeof path);
    if (r == platform::NameResolution::TooLong) return ERROR_FILE_NOT_FOUND;
  } else {
    const int n = snprintf(path, sizeof path, "%s", pszName);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return ERROR_FILE_NOT_FOUND;
  }

  const auto slot = platform::HandleReserve();
  if (!slot) return ERROR_TOO_MANY_OPEN_FILES;

  USHORT action = kActionOpened;
  const int fd = OpenPath(path, req, &action);
  if (fd < 0) {
    const USHORT rc = platform::OpenErrorFromErrno(errno);
    platform::HandleUnreserve(*slot);
    return rc;
  }
  USHORT rc = 0;
  struct stat st{};
  if (fstat(fd, &st) != 0) rc = ERROR_OPEN_FAILED;
  if (rc == 0 && !LockForSharing(fd, req.share)) rc = platform::OpenErrorFromErrno(errno);

  const bool isPort = rc == 0 && S_ISCHR(st.st_mode) && isatty(fd) == 1 &&
                      req.access == O_RDWR && req.share == OPEN_SHARE_DENYREADWRITE;
  if (rc == 0 && isPort) {
    rc = platform::SerialOpen(*slot, fd, path);
  } else if (rc == 0) {
    if (!ClearNonBlocking(fd)) rc = ERROR_OPEN_FAILED;
    // Emptied only now that the lock is held: a file another opener holds
    // against writing is refused above and left as it was.
    if (rc == 0 && action == kActionReplaced && S_ISREG(st.st_mode) && !Truncate(fd, 0)) {
      rc = ERROR_ACCESS_DENIED;
    }
    if (rc == 0 && action != kActionOpened && ulFSize > 0 && S_ISREG(st.st_mode) &&
        !Truncate(fd, static_cast<off_t>(ulFSize))) {
      rc = ERROR_ACCESS_DENIED;
    }
  }
  if (rc != 0) {
    CloseFd(fd);  // the flock goes with it
    platform::HandleUnreserve(*slot);
    return rc;
  }
  *phf = platform::HandlePublish(*slot, fd, isPort ? platform::HandleKind::Serial
                                                   : platform::HandleKind::File);
  if (isPort) platform::ReleaseExclusiveAtExit(fd);  // a fatal exit or a signal never reaches DosClose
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
  // A failed write leaves the count at 0: how much of it reached the file
  // before the error is not known.
  if (!platform::WriteAll(ref->fd, pBuf, cbBuf)) return ERROR_WRITE_FAULT;
  *pcbWritten = cbBuf;
  return 0;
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
