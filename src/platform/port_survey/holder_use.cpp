// SPDX-License-Identifier: MIT
#include "platform/port_survey/holder_use.h"

#include <dirent.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The call a blocked thread is in and its first arguments; false when it
// is running, not in a call, or not to be looked into.
bool BlockedCall(int pid, const char* tid, long* number, unsigned long* args) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/syscall", pid, tid);  // a thread number fits
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;  // gone, or another user's
  char line[512];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);  // read only
  return read && std::sscanf(line, "%ld %lx %lx %lx", number, &args[0], &args[1], &args[2]) == 4 && *number >= 0;
}

// Copies size bytes at address in process pid; false when not allowed.
bool ReadMemory(int pid, unsigned long address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool IsOneOf(int fd, const int* fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i] == fd) return true;
  return false;
}

// select and pselect6: nfds, then the read set.
HolderUse InSelect(int pid, const unsigned long* args, const int* fds, int count) {
  const long nfds = static_cast<long>(args[0]);
  bool inRange = false;
  for (int i = 0; i < count; ++i) inRange = inRange || fds[i] < nfds;
  if (!inRange || args[1] == 0) return HolderUse::ReadsOther;
  fd_set readSet;
  FD_ZERO(&readSet);
  std::size_t bytes = static_cast<std::size_t>((nfds + 7) / 8);
  if (bytes > sizeof readSet) bytes = sizeof readSet;
  if (!ReadMemory(pid, args[1], &readSet, bytes)) return HolderUse::NotKnown;
  for (int i = 0; i < count; ++i)
    if (fds[i] < FD_SETSIZE && FD_ISSET(fds[i], &readSet)) return HolderUse::Reads;
  return HolderUse::ReadsOther;
}

// poll and ppoll: the array of pollfd, then its length.
HolderUse InPoll(int pid, const unsigned long* args, const int* fds, int count) {
  constexpr unsigned long kMax = 256;
  pollfd entries[kMax];
  const unsigned long n = args[1] < kMax ? args[1] : kMax;
  if (n > 0 && !ReadMemory(pid, args[0], entries, n * sizeof(pollfd))) return HolderUse::NotKnown;
  for (unsigned long i = 0; i < n; ++i)
    if ((entries[i].events & POLLIN) != 0 && IsOneOf(entries[i].fd, fds, count)) return HolderUse::Reads;
  return args[1] > kMax ? HolderUse::NotKnown : HolderUse::ReadsOther;
}

// epoll_wait and its kin: the epoll's interest list, in its fdinfo
// ("tfd:        6 events:       19 data: ...").
HolderUse InEpoll(int pid, unsigned long epfd, const int* fds, int count) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%lu", pid, epfd);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return HolderUse::NotKnown;
  char line[256];
  HolderUse use = HolderUse::ReadsOther;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int tfd = -1;
    unsigned events = 0;
    if (std::sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && (events & POLLIN) != 0 &&
        IsOneOf(tfd, fds, count))
      use = HolderUse::Reads;
  }
  std::fclose(f);  // read only
  return use;
}

bool IsRead(long n) {
  return n == SYS_read || n == SYS_readv || n == SYS_pread64 || n == SYS_preadv || n == SYS_preadv2;
}

bool IsSelect(long n) {
#ifdef SYS_select
  if (n == SYS_select) return true;
#endif
  return n == SYS_pselect6;
}

bool IsPoll(long n) {
#ifdef SYS_poll
  if (n == SYS_poll) return true;
#endif
  return n == SYS_ppoll;
}

bool IsEpollWait(long n) {
#ifdef SYS_epoll_wait
  if (n == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (n == SYS_epoll_pwait2) return true;
#endif
  return n == SYS_epoll_pwait;
}

// How one thread of the process uses the descriptors.
HolderUse HowThreadUses(int pid, const char* tid, const int* fds, int count, int* elsewhere) {
  long call = -1;
  unsigned long args[3] = {};
  if (!BlockedCall(pid, tid, &call, args)) return HolderUse::NotKnown;
  if (IsRead(call)) {
    if (IsOneOf(static_cast<int>(args[0]), fds, count)) return HolderUse::Reads;
    *elsewhere = static_cast<int>(args[0]);
    return HolderUse::ReadsOther;
  }
  if (IsSelect(call)) return InSelect(pid, args, fds, count);
  if (IsPoll(call)) return InPoll(pid, args, fds, count);
  if (IsEpollWait(call)) return InEpoll(pid, args[0], fds, count);
  if (call == SYS_wait4 || call == SYS_waitid) return HolderUse::WaitsChild;
  return HolderUse::NotKnown;
}

}  // namespace

HolderUse HowProcessUses(int pid, const int* fds, const bool* writeOnly, int count, int* elsewhere) {
  *elsewhere = -1;
  int readable[8];
  int n = 0;
  for (int i = 0; i < count && n < 8; ++i)
    if (!writeOnly[i]) readable[n++] = fds[i];
  if (n == 0) return HolderUse::WriteOnly;
  // Every thread may read: one that does decides; one that cannot be seen
  // leaves it open; otherwise none reads it now.
  char taskPath[64];
  std::snprintf(taskPath, sizeof taskPath, "/proc/%d/task", pid);
  DIR* tasks = opendir(taskPath);
  if (tasks == nullptr) return HolderUse::NotKnown;  // gone, or not ours to see
  HolderUse use = HolderUse::WaitsChild;
  int threads = 0;
  for (const dirent* e = readdir(tasks); e != nullptr && use != HolderUse::Reads; e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int other = -1;
    const HolderUse thread = HowThreadUses(pid, e->d_name, readable, n, &other);
    if (thread == HolderUse::Reads || thread == HolderUse::NotKnown) {
      use = use == HolderUse::NotKnown && thread != HolderUse::Reads ? use : thread;
    } else if (thread == HolderUse::ReadsOther && use != HolderUse::NotKnown) {
      use = HolderUse::ReadsOther;
      *elsewhere = threads == 0 ? other : -1;
    }
    ++threads;
  }
  closedir(tasks);                                                   // read only
  if (threads > 1 && use == HolderUse::ReadsOther) *elsewhere = -1;  // several threads: no one descriptor says it
  return use;
}

}  // namespace platform
