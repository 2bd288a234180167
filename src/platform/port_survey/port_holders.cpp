// SPDX-License-Identifier: MIT
#include "platform/port_survey/port_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port_survey/holder_use.h"
#include "platform/serial_driver/serial_device.h"

namespace platform {
namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

void ProgramOf(int pid, char* out, std::size_t outSize) {
  out[0] = '\0';
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;  // gone, or not ours to see: left unnamed
  if (std::fgets(out, static_cast<int>(outSize), f) == nullptr) out[0] = '\0';
  std::fclose(f);  // read only
  out[std::strcspn(out, "\n")] = '\0';
}

// Adds pid (0: not known) or marks it as locking; a full list keeps its
// first entries.
void AddHolder(PortSurvey* survey, int pid, bool locks) {
  for (int i = 0; i < survey->holderCount && pid != 0; ++i) {
    if (survey->holders[i].pid == pid) {
      survey->holders[i].locks = survey->holders[i].locks || locks;
      return;
    }
  }
  if (survey->holderCount == kSurveyHoldersMax) return;
  PortHolder& h = survey->holders[survey->holderCount++];
  h.pid = pid;
  h.locks = locks;
  h.farEnd = false;
  h.use = HolderUse::NotKnown;
  h.fd = -1;
  h.elsewhere = -1;
  if (pid != 0) ProgramOf(pid, h.program, sizeof h.program);
}

// Marks pid, which holds the pseudo-terminal's master, as the line's far
// end, adding it when it has not been seen with the slave open.
void MarkFarEnd(PortSurvey* survey, int pid) {
  AddHolder(survey, pid, false);
  for (int i = 0; i < survey->holderCount; ++i)
    if (survey->holders[i].pid == pid) survey->holders[i].farEnd = true;
}

constexpr int kLocksMax = 8;

// The PIDs /proc/locks gives for the flocks on the device: those of the
// processes that took them, which may have ended since (a lock lives as
// long as any descriptor of its open file, a child's too).  A line is
// "1: FLOCK  ADVISORY  WRITE 5353 00:1e:3 0 EOF"; a waiter's has "->" after
// the number and holds nothing.  Record locks do not keep an flock out, so
// only flocks count.  Returns how many there are (at most kLocksMax kept).
int FindLocks(const struct stat& st, int* pids) {
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;  // no /proc: no lock to be seen
  char line[256];
  int count = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16];
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &maj, &min, &inode) != 5) continue;
    if (std::strcmp(kind, "FLOCK") != 0) continue;
    if (makedev(maj, min) != st.st_dev || inode != st.st_ino) continue;
    if (count < kLocksMax) pids[count++] = pid > 0 ? pid : 0;
  }
  std::fclose(f);  // read only
  return count;
}

// Reads /proc/PID/fdinfo/FD: whether it shows an flock ("lock:" lines),
// the pseudo-terminal index of a /dev/ptmx descriptor (-1 when none) and
// whether it is open for writing only.
void ReadFdInfo(const char* pidText, const char* fdText, bool* flocked, long* ptyIndex, bool* writeOnly) {
  *flocked = false;
  *ptyIndex = -1;
  *writeOnly = false;
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", pidText, fdText);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;  // closed meanwhile
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, "FLOCK") != nullptr) *flocked = true;
    if (std::sscanf(line, "tty-index: %ld", ptyIndex) == 1) continue;
    unsigned flags = 0;
    if (std::sscanf(line, "flags: %o", &flags) == 1) *writeOnly = (flags & O_ACCMODE) == O_WRONLY;
  }
  std::fclose(f);  // read only
}

// The device's exclusive-use flag, read through a copy of the process's
// descriptor; false when the copy is not allowed (*unknown is then set).
bool ExclusiveFlagThrough(int pid, int fd, bool* unknown) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;  // gone (nothing to know), or a kernel without pidfds (below)
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  (void)close(pidfd);  // only a handle on the process
  if (copy < 0) {
    *unknown = *unknown || errno == EPERM || errno == EACCES || errno == ENOSYS;  // not allowed to trace it
    return false;
  }
  int exclusive = 0;
  const bool set = ioctl(copy, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  (void)close(copy);  // the opener still has the file: closing the copy releases nothing
  return set;
}

// Records how the process uses the device it has open (holder_use.h).
void NoteUse(PortSurvey* survey, int pid, const int* fds, const bool* writeOnly, int count) {
  for (int i = 0; i < survey->holderCount; ++i) {
    PortHolder& h = survey->holders[i];
    if (h.pid != pid) continue;
    h.fd = fds[0];
    h.use = HowProcessUses(pid, fds, writeOnly, count, &h.elsewhere);
  }
}

// Looks through one process's descriptors for the device (and, for a
// pseudo-terminal, for its master); false when they may not be looked at.
bool FindOpener(const char* pidText, const struct stat& st, PortSurvey* survey) {
  char dirPath[64];
  std::snprintf(dirPath, sizeof dirPath, "/proc/%s/fd", pidText);
  DIR* dir = opendir(dirPath);
  if (dir == nullptr) return errno != EACCES && errno != EPERM;  // another user's process, or gone
  const int pid = std::atoi(pidText);
  const long ptyIndex = PtySlaveIndex(st.st_rdev);
  constexpr int kFdsMax = 8;
  int fds[kFdsMax];
  bool writeOnly[kFdsMax];
  int fdCount = 0;
  for (const dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (!IsNumber(e->d_name)) continue;
    char fdPath[384];
    std::snprintf(fdPath, sizeof fdPath, "%s/%s", dirPath, e->d_name);
    struct stat fst {};
    if (stat(fdPath, &fst) != 0 || !S_ISCHR(fst.st_mode)) continue;  // closed meanwhile, or no device
    bool flocked = false;
    long masterOf = -1;
    bool onlyWrites = false;
    if (fst.st_rdev == makedev(5, 2) && ptyIndex >= 0) {
      ReadFdInfo(pidText, e->d_name, &flocked, &masterOf, &onlyWrites);
      if (masterOf == ptyIndex) MarkFarEnd(survey, pid);
      continue;
    }
    if (fst.st_rdev != st.st_rdev) continue;
    ReadFdInfo(pidText, e->d_name, &flocked, &masterOf, &onlyWrites);
    AddHolder(survey, pid, flocked && fst.st_ino == st.st_ino);
    if (fdCount < kFdsMax) {
      fds[fdCount] = std::atoi(e->d_name);
      writeOnly[fdCount++] = onlyWrites;
    }
    if (!survey->exclusiveFlag)
      survey->exclusiveFlag = ExclusiveFlagThrough(pid, std::atoi(e->d_name), &survey->hidden);
  }
  closedir(dir);  // read only
  if (fdCount > 0) NoteUse(survey, pid, fds, writeOnly, fdCount);
  return true;
}

void FindOpeners(const struct stat& st, PortSurvey* survey, int* hidden, int hiddenMax, int* hiddenCount) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;  // no /proc: no opener to be seen
  const int self = static_cast<int>(getpid());
  for (const dirent* e = readdir(proc); e != nullptr; e = readdir(proc)) {
    if (!IsNumber(e->d_name) || std::atoi(e->d_name) == self) continue;
    if (FindOpener(e->d_name, st, survey)) continue;
    survey->hidden = true;
    if (*hiddenCount < hiddenMax) hidden[(*hiddenCount)++] = std::atoi(e->d_name);
  }
  closedir(proc);  // read only
}

// The holders of the locks /proc/locks shows: a lock whose holder was seen
// through its descriptors is already named; one whose PID is a process
// this user cannot look into is named by that PID; one whose PID has ended
// or shows no descriptor on the device (the lock passed to a child) is
// named only when its live holder was seen, else left unnamed.
void NameLockHolders(PortSurvey* survey, const int* pids, int count, const int* hidden, int hiddenCount) {
  bool lockerSeen = false;
  for (int i = 0; i < survey->holderCount; ++i) lockerSeen = lockerSeen || survey->holders[i].locks;
  for (int i = 0; i < count; ++i) {
    bool opaque = false;
    for (int j = 0; j < hiddenCount && !opaque; ++j) opaque = hidden[j] == pids[i];
    if (opaque && pids[i] != 0) {
      AddHolder(survey, pids[i], true);
    } else if (!lockerSeen) {
      AddHolder(survey, 0, true);
      lockerSeen = true;  // one unnamed holder says it: an flock excludes every other
    }
  }
}

// Lockers first, the order the report names them in.
void LockersFirst(PortSurvey* survey) {
  PortHolder sorted[kSurveyHoldersMax];
  int n = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < survey->holderCount; ++i)
      if (survey->holders[i].locks == (pass == 0)) sorted[n++] = survey->holders[i];
  for (int i = 0; i < n; ++i) survey->holders[i] = sorted[i];
}

}  // namespace

void FindPortHolders(const struct stat& st, PortSurvey* survey) {
  survey->holderCount = 0;
  survey->exclusiveFlag = false;
  survey->hidden = false;
  int lockPids[kLocksMax];
  const int locks = FindLocks(st, lockPids);
  constexpr int kHiddenMax = 4096;
  static int hidden[kHiddenMax];  // the processes this user may not look into; kept off the stack
  int hiddenCount = 0;
  FindOpeners(st, survey, hidden, kHiddenMax, &hiddenCount);
  NameLockHolders(survey, lockPids, locks, hidden, hiddenCount);
  LockersFirst(survey);
}

}  // namespace platform
