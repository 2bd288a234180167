// SPDX-License-Identifier: MIT
#include "platform/base/share_locks.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>

namespace platform {
namespace {

enum Byte : off_t { Reads = 0, Writes = 1, DeniesRead = 2, DeniesWrite = 3 };
constexpr off_t kFirstByte = LLONG_MAX - 4;  // bytes kFirstByte..LLONG_MAX-1

int Lock(int fd, int cmd, short type, Byte b, flock* fl) {
  *fl = flock{};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = kFirstByte + b;
  fl->l_len = 1;
  for (;;) {
    if (fcntl(fd, cmd, fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// A shared lock on the byte that says what this opener does.
bool Hold(int fd, Byte b) {
  flock fl{};
  return Lock(fd, F_OFD_SETLK, F_RDLCK, b, &fl) == 0;
}

// Whether another open file description holds a lock on the byte.
bool HeldByOthers(int fd, Byte b, bool* held) {
  flock fl{};
  if (Lock(fd, F_OFD_GETLK, F_WRLCK, b, &fl) != 0) return false;
  *held = fl.l_type != F_UNLCK;
  return true;
}

bool Unsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

void Release(int fd) {
  flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kFirstByte;
  fl.l_len = 4;
  (void)fcntl(fd, F_OFD_SETLK, &fl);  // unlocking cannot conflict; the close releases them anyway
}

}  // namespace

ShareResult TakeShareLocks(int fd, const ShareRequest& req) {
  const struct {
    bool mine;
    Byte b;
  } own[] = {{req.read, Reads}, {req.write, Writes}, {req.denyRead, DeniesRead}, {req.denyWrite, DeniesWrite}};
  for (const auto& o : own) {
    if (!o.mine || Hold(fd, o.b)) continue;
    if (errno == EBADF) continue;                         // write-only: cannot be recorded, still checked below
    if (Unsupported(errno)) return ShareResult::Granted;  // no record locks here: no sharing modes
    const int err = errno;
    Release(fd);
    errno = err;
    return err == EAGAIN || err == EACCES ? ShareResult::Refused : ShareResult::Failed;
  }
  // Each of mine against the other side's byte.
  const struct {
    bool mine;
    Byte theirs;
  } against[] = {{req.read, DeniesRead}, {req.write, DeniesWrite}, {req.denyRead, Reads}, {req.denyWrite, Writes}};
  for (const auto& a : against) {
    if (!a.mine) continue;
    bool held = false;
    if (!HeldByOthers(fd, a.theirs, &held)) {
      const int err = errno;
      Release(fd);
      errno = err;
      return ShareResult::Failed;
    }
    if (held) {
      Release(fd);
      return ShareResult::Refused;
    }
  }
  return ShareResult::Granted;
}

}  // namespace platform
