#include "platform/serial_driver/port_holders.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (pid != 0) ProgramOf(pid, h.program, sizeof h.program);
}

// "1: FLOCK  ADVISORY  WRITE 5353 00:1e:3 0 EOF"; a waiter's line has "->"
// after the number and holds nothing.  Record locks do not keep an flock
// out, so only flocks count.
void FindLocks(const struct stat& st, PortSurvey* survey) {
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return;  // no /proc: no lock to be seen
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16];
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &maj, &min, &inode) != 5) continue;
    if (std::strcmp(kind, "FLOCK") != 0) continue;
    if (makedev(maj, min) != st.st_dev || inode != st.st_ino) continue;
    AddHolder(survey, pid > 0 ? pid : 0, true);
  }
  std::fclose(f);  // read only
}

// The device's exclusive-use flag, read through a copy of the process's
// descriptor; false when the copy is not allowed.
bool ExclusiveFlagThrough(int pid, int fd) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;  // gone, or a kernel without pidfds: not known
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  (void)close(pidfd);          // only a handle on the process
  if (copy < 0) return false;  // not allowed to trace it: not known
  int exclusive = 0;
  const bool set = ioctl(copy, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  (void)close(copy);  // the opener still has the file: closing the copy releases nothing
  return set;
}

// Looks through one process's descriptors for the device.
void FindOpener(const char* pidText, const struct stat& st, PortSurvey* survey) {
  char dirPath[64];
  std::snprintf(dirPath, sizeof dirPath, "/proc/%s/fd", pidText);
  DIR* dir = opendir(dirPath);
  if (dir == nullptr) return;  // another user's process (or gone): not ours to see
  const int pid = std::atoi(pidText);
  for (const dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (!IsNumber(e->d_name)) continue;
    char fdPath[384];
    std::snprintf(fdPath, sizeof fdPath, "%s/%s", dirPath, e->d_name);
    struct stat fst {};
    if (stat(fdPath, &fst) != 0) continue;  // closed meanwhile
    if (!S_ISCHR(fst.st_mode) || fst.st_rdev != st.st_rdev) continue;
    AddHolder(survey, pid, false);
    if (!survey->exclusiveFlag) survey->exclusiveFlag = ExclusiveFlagThrough(pid, std::atoi(e->d_name));
  }
  closedir(dir);  // read only
}

void FindOpeners(const struct stat& st, PortSurvey* survey) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;  // no /proc: no opener to be seen
  const int self = static_cast<int>(getpid());
  for (const dirent* e = readdir(proc); e != nullptr; e = readdir(proc)) {
    if (!IsNumber(e->d_name) || std::atoi(e->d_name) == self) continue;
    FindOpener(e->d_name, st, survey);
  }
  closedir(proc);  // read only
}

}  // namespace

void FindPortHolders(const struct stat& st, PortSurvey* survey) {
  survey->holderCount = 0;
  survey->exclusiveFlag = false;
  FindLocks(st, survey);
  FindOpeners(st, survey);
}

}  // namespace platform
