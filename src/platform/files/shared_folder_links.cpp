// SPDX-License-Identifier: MIT
#include "platform/files/shared_folder_links.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {
namespace {

constexpr mode_t kSharedFolderBits = S_ISVTX | S_IWOTH;
constexpr int kLinksMax = 40;  // as many as the kernel's own walk follows
constexpr int kNodeFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A walk along a path: the folder it stands in (O_PATH), what is left of
// the path from there, and how many links it has followed.
struct Walk {
  int folder = -1;
  char rest[2 * PATH_MAX];
  int links = 0;
};

// Closes a descriptor of the walk's own (O_PATH: nothing to flush).
void CloseNode(int fd) { (void)close(fd); }

void MoveTo(Walk* w, int folder) {
  CloseNode(w->folder);
  w->folder = folder;
}

// Whether the folder is one the rule protects: sticky and open to every
// user for writing.
bool IsShared(const struct stat& folder) { return (folder.st_mode & kSharedFolderBits) == kSharedFolderBits; }

// Whether the walk's folder is /proc's: its links (a process's descriptors,
// its own folder) are the kernel's, naming no path a walk could take.
bool InProc(const Walk& w) {
  struct statfs fs {};
  return fstatfs(w.folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows the link node (opened as itself) in the walk's folder: checked
// under the rule, its target is put before what follows it (after, a tail
// of w->rest) and the walk goes on from the root for an absolute target.
// false with errno (EACCES for a link the rule refuses).
bool FollowLink(Walk* w, int node, const char* after) {
  if (++w->links > kLinksMax) {
    errno = ELOOP;
    return false;
  }
  struct stat folder {
  }, link{};
  if (fstat(w->folder, &folder) != 0 || fstat(node, &link) != 0) return false;
  if (IsShared(folder) && link.st_uid != geteuid() && link.st_uid != folder.st_uid) {
    errno = EACCES;
    return false;
  }
  char target[PATH_MAX];
  const ssize_t n = readlinkat(node, "", target, sizeof target);
  if (n < 0) return false;
  const std::size_t afterLength = std::strlen(after);
  if (static_cast<std::size_t>(n) >= sizeof target || n + afterLength >= sizeof w->rest) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(w->rest + n, after, afterLength + 1);  // after lies in w->rest itself: memmove
  std::memcpy(w->rest, target, static_cast<std::size_t>(n));
  if (target[0] != '/') return true;
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  MoveTo(w, root);
  return true;
}

// The last part of the path: opened without following a link; a link is
// followed under the rule (FollowLink) and the walk goes on (-2), so that
// O_CREAT and O_EXCL apply to where an accepted link leads, as to a name
// that is no link.  The descriptor, -2 to walk on, or -1 with errno.
int OpenLast(Walk* w, const char* part, int flags, mode_t mode) {
  const int fd = openat(w->folder, part, flags | O_NOFOLLOW, mode);
  if (fd >= 0) return fd;
  const int why = errno;
  if (why != ELOOP && !(why == EEXIST && (flags & O_EXCL) != 0)) return -1;
  const int node = openat(w->folder, part, kNodeFlags);
  if (node < 0) return -1;
  struct stat st {};
  int result = -1;
  if (fstat(node, &st) != 0) {
    // errno says why
  } else if (!S_ISLNK(st.st_mode)) {
    errno = why;  // EEXIST: a file; ELOOP: a link replaced meanwhile, looked at again below
    if (why == ELOOP && ++w->links <= kLinksMax) result = -2;
  } else if (InProc(*w)) {
    result = openat(w->folder, part, flags, mode);  // the kernel's own link: the kernel follows it
  } else if (FollowLink(w, node, "")) {
    result = -2;
  }
  const int saved = errno;
  CloseNode(node);
  errno = saved;
  return result;
}

// A part before the last: the walk moves into the folder it names, or on
// along the link it is.  false with errno.
bool Enter(Walk* w, const char* part, const char* after) {
  const int node = openat(w->folder, part, kNodeFlags);
  if (node < 0) return false;
  struct stat st {};
  bool ok = false;
  if (fstat(node, &st) != 0) {
    // errno says why
  } else if (S_ISDIR(st.st_mode)) {
    MoveTo(w, node);
    std::memmove(w->rest, after, std::strlen(after) + 1);
    return true;
  } else if (!S_ISLNK(st.st_mode)) {
    errno = ENOTDIR;
  } else if (InProc(*w)) {
    const int folder = openat(w->folder, part, O_PATH | O_DIRECTORY | O_CLOEXEC);  // the kernel's own link
    ok = folder >= 0;
    if (ok) {
      MoveTo(w, folder);
      std::memmove(w->rest, after, std::strlen(after) + 1);
    }
  } else {
    ok = FollowLink(w, node, after);
  }
  const int saved = errno;
  CloseNode(node);
  errno = saved;
  return ok;
}

// Walks w->rest part by part from w->folder, as the kernel would, every
// link checked where it stands.
int WalkAndOpen(Walk* w, int flags, mode_t mode) {
  for (;;) {
    const char* at = w->rest;
    while (*at == '/') ++at;
    // Not strcspn: it lies apart from the rest of the C library the program
    // calls, and one call would keep that stretch of code resident.
    const std::size_t length = static_cast<std::size_t>(strchrnul(at, '/') - at);
    if (length == 0) return openat(w->folder, ".", flags, mode);  // a path ending in a slash: the folder itself
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    char part[NAME_MAX + 1];
    std::memcpy(part, at, length);
    part[length] = '\0';
    const char* after = at + length;
    if (*after != '\0') {
      if (!Enter(w, part, after)) return -1;
      continue;
    }
    const int fd = OpenLast(w, part, flags, mode);
    if (fd != -2) return fd;
  }
}

}  // namespace

int OpenRefusingPlantedLinks(const char* path, int flags, mode_t mode) {
  // On the caller's stack (the program's threads have the default stacks):
  // kept per thread instead, its two path lengths would be set up, and
  // made resident, in every thread the process starts.
  Walk walk;
  const std::size_t length = std::strlen(path);
  if (length == 0) {
    errno = ENOENT;
    return -1;
  }
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(walk.rest, path, length + 1);
  walk.links = 0;
  walk.folder = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (walk.folder < 0) return -1;
  const int fd = WalkAndOpen(&walk, flags, mode);
  const int saved = errno;
  CloseNode(walk.folder);
  walk.folder = -1;
  errno = saved;
  return fd;
}

}  // namespace platform
