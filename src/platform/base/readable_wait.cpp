// SPDX-License-Identifier: MIT
#include "platform/base/readable_wait.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

// What each member of the set is, in its event's data.
enum Member : std::uint64_t { kWatched, kWake, kTimer };

// The calling thread's set.  The timer outlives the sets: it keeps its
// setting (armedMs) when a new set is made, and is added to each.
struct WaitSet {
  int epfd = -1;
  int timerFd = -1;
  int watched = -1;  // the descriptor the set watches; -1 none yet
  std::uint32_t key = 0;
  bool usable = false;     // whether the set watches it (else plain waits, until it changes)
  int wakeFd = -1;         // the wake descriptor in the set; -1 none
  long long armedMs = -1;  // what the timer is set to, not yet taken; -1 not set
  WaitSet() = default;
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet() {
    // Only this thread's own descriptors, used by nothing else.
    if (epfd >= 0) (void)close(epfd);
    if (timerFd >= 0) (void)close(timerFd);
  }
};
thread_local WaitSet t_set;

bool Add(int epfd, int fd, std::uint32_t events, Member member) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = member;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e) == 0;
}

// Makes the set watch fd under key, anew when either changed.  False when
// it cannot (the caller then waits the plain way).
bool Watch(WaitSet& s, int fd, std::uint32_t key) {
  if (s.watched == fd && s.key == key) return s.usable;
  if (s.epfd >= 0) (void)close(s.epfd);  // our own; nothing waits on it now
  s.watched = fd;
  s.key = key;
  s.wakeFd = -1;
  s.usable = false;
  s.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (s.epfd < 0) return false;
  if (s.timerFd < 0) {
    s.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    s.armedMs = -1;
    if (s.timerFd < 0) return false;
  }
  // A regular file, for one, cannot be watched (EPERM): it gets plain waits.
  s.usable = Add(s.epfd, s.timerFd, EPOLLIN, kTimer) && Add(s.epfd, fd, EPOLLIN, kWatched);
  return s.usable;
}

// Adds the wake descriptor.  Edge-triggered: a wake that a wait without one
// meets (it was left readable) ends that wait's epoll_wait once, not each
// time; a wait that wants it sees it readable, as epoll looks again before
// it reports.
bool WatchWake(WaitSet& s, int wakeFd) {
  if (wakeFd < 0 || wakeFd == s.wakeFd) return true;
  if (s.wakeFd >= 0) (void)epoll_ctl(s.epfd, EPOLL_CTL_DEL, s.wakeFd, nullptr);  // gone already is as good
  if (!Add(s.epfd, wakeFd, EPOLLIN | EPOLLET, kWake)) return false;
  s.wakeFd = wakeFd;
  return true;
}

// Sets the timer to untilMs unless it is set to go off no later.
bool Arm(WaitSet& s, long long untilMs) {
  if (s.armedMs >= 0 && s.armedMs <= untilMs) return true;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(untilMs / 1000);
  when.it_value.tv_nsec = static_cast<long>((untilMs % 1000) * 1000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // zero would unset it
  if (timerfd_settime(s.timerFd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
  s.armedMs = untilMs;
  return true;
}

// The timer went off: takes its count, so that it is not readable until set again.
void TakeTimer(WaitSet& s) {
  std::uint64_t expirations = 0;
  // Fails with EAGAIN only, when there was nothing to take: as good.
  if (read(s.timerFd, &expirations, sizeof expirations) < 0) expirations = 0;
  s.armedMs = -1;
}

int MsUntil(long long untilMs) {
  const long long left = untilMs - MonotonicMs();
  return left <= 0 ? 0 : static_cast<int>(left);  // a read time-out: at most 655350 ms
}

}  // namespace

WaitResult WaitReadable(int fd, std::uint32_t key, long long untilMs, int wakeFd) {
  WaitSet& s = t_set;
  if (!Watch(s, fd, key) || !WatchWake(s, wakeFd)) return WaitFor(fd, false, MsUntil(untilMs), wakeFd);
  for (;;) {
    if (!Arm(s, untilMs)) return WaitFor(fd, false, MsUntil(untilMs), wakeFd);
    std::array<epoll_event, 3> events{};
    const int n = epoll_wait(s.epfd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    std::uint32_t watched = 0;
    bool woken = false;
    bool timer = false;
    for (int i = 0; i < n; ++i) {
      const epoll_event& e = events[static_cast<std::size_t>(i)];
      if (e.data.u64 == kWatched) watched = e.events;
      if (e.data.u64 == kWake) woken = true;
      if (e.data.u64 == kTimer) timer = true;
    }
    if (timer) TakeTimer(s);
    // Data still waiting counts as ready even when the far side has hung up.
    if (watched & EPOLLIN) return WaitResult::Ready;
    if (watched != 0) return WaitResult::Hangup;
    if (woken && wakeFd >= 0) return WaitResult::Woken;
    // A timer an earlier wait set, gone off before this wait's deadline, is
    // set again (above); a wake that this wait does not take is passed over.
    if (timer && MonotonicMs() >= untilMs) return WaitResult::TimedOut;
  }
}

}  // namespace platform
