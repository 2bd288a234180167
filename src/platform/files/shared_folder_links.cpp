#include "platform/files/shared_folder_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

constexpr mode_t kSharedFolderBits = S_ISVTX | S_IWOTH;

// Opens the folder that holds path's last part (O_PATH: nothing read), and
// points *name at that part; -1 with errno when it cannot be opened, or
// when path ends in a slash (no last part to check: opened as it is).
int OpenFolderOf(const char* path, const char** name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    *name = path;
    return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  *name = slash + 1;
  if (**name == '\0') {
    errno = EISDIR;
    return -1;
  }
  char folder[4096];
  const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (length >= sizeof folder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether what stands at name in the folder is a link that belongs to
// neither this user nor the folder's owner.
bool Planted(const struct stat& link, const struct stat& folder) {
  return S_ISLNK(link.st_mode) && link.st_uid != geteuid() && link.st_uid != folder.st_uid;
}

// The open inside a shared folder.  A name that is no link opens at once
// (O_NOFOLLOW); a link (ELOOP) is followed only when it is not planted.
// What stands there may change between the looks (its owner may replace
// it): a few rounds, each looking again.
int OpenInSharedFolder(int folder, const struct stat& folderStat, const char* name, int flags, mode_t mode) {
  for (int round = 0; round < 4; ++round) {
    const int fd = openat(folder, name, flags | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != ELOOP) return fd;
    struct stat found {};
    if (fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return -1;  // gone meanwhile: errno says so
    if (!S_ISLNK(found.st_mode)) continue;  // replaced by something else: looked at again
    if (Planted(found, folderStat)) {
      errno = EACCES;
      return -1;
    }
    // Only the link's owner, the folder's owner or root may replace a link
    // in a sticky folder: the one followed is the one looked at.
    return openat(folder, name, flags, mode);
  }
  errno = EACCES;  // changing under every look: taken as planted
  return -1;
}

}  // namespace

int OpenRefusingPlantedLinks(const char* path, int flags, mode_t mode) {
  const char* name = path;
  const int folder = OpenFolderOf(path, &name);
  if (folder < 0) return open(path, flags, mode);  // the open itself says why (or a path to open as it is)
  struct stat folderStat {};
  if (fstat(folder, &folderStat) != 0 || (folderStat.st_mode & kSharedFolderBits) != kSharedFolderBits) {
    const int fd = openat(folder, name, flags, mode);
    const int saved = errno;
    (void)close(folder);  // O_PATH: nothing to flush
    errno = saved;
    return fd;
  }
  const int fd = OpenInSharedFolder(folder, folderStat, name, flags, mode);
  const int saved = errno;
  (void)close(folder);  // O_PATH: nothing to flush
  errno = saved;
  return fd;
}

}  // namespace platform
