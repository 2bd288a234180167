// SPDX-License-Identifier: MIT
#include "platform/base/thread_kick.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// The next real-time signal after the thread suspension's (threads.cpp).
int KickSignal() { return SIGRTMIN + 3; }

void OnKick(int) {
  // Nothing to do: the signal is there to end the call it lands on.
}

enum class Install : int { NotYet, Done, Failed };
std::atomic<Install> g_installed{Install::NotYet};

}  // namespace

namespace platform {

bool PrepareKick() {
  const Install state = g_installed.load(std::memory_order_acquire);
  if (state != Install::NotYet) return state == Install::Done;
  struct sigaction sa {};
  sa.sa_handler = OnKick;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
  // Two threads installing it at once install the same thing.
  const bool ok = sigaction(KickSignal(), &sa, nullptr) == 0;
  g_installed.store(ok ? Install::Done : Install::Failed, std::memory_order_release);
  return ok;
}

void KickThread(pid_t tid) {
  if (g_installed.load(std::memory_order_acquire) != Install::Done) return;
  // ESRCH, a thread that has ended meanwhile, is nothing to kick; EAGAIN (the
  // queue of real-time signals is full) means kicks are pending already.
  (void)syscall(SYS_tgkill, getpid(), tid, KickSignal());
}

}  // namespace platform
