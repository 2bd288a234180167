// SPDX-License-Identifier: MIT
// Threads, priorities, suspension, sleeping and the end of the process.
#include "platform/base/threads.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/io.h"

namespace {

constexpr std::size_t kMaxThreads = 16;

struct ThreadSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> started{false};    // the thread has recorded its kernel id
  std::atomic<bool> suspended{false};  // the thread has stopped for good
  std::atomic<pid_t> kernelId{0};
  pthread_t handle{};
  PFNTHREAD entry = nullptr;
};

// Slot i holds thread identifier i + 1.
std::array<ThreadSlot, kMaxThreads> g_threadSlots;
thread_local ThreadSlot* g_currentSlot = nullptr;

// The signal that stops a thread: the first real-time signal the C library
// leaves to programs.
int SuspendSignal() { return SIGRTMIN + 2; }

void OnSuspendSignal(int) {
  // Async-signal-safe only: mark the thread stopped, then wait for ever.
  // Other signals may still interrupt pause() and run their handlers.
  if (g_currentSlot != nullptr) g_currentSlot->suspended.store(true);
  for (;;) pause();
}

void InstallSuspendHandler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = OnSuspendSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SuspendSignal(), &sa, nullptr);  // cannot fail for a valid signal
}

void* ThreadStart(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  g_currentSlot = slot;
  slot->kernelId.store(static_cast<pid_t>(syscall(SYS_gettid)));
  slot->started.store(true);
  slot->entry();
  return nullptr;
}

ThreadSlot* SlotOf(USHORT id) {
  if (id == 0 || id > kMaxThreads) return nullptr;
  ThreadSlot& slot = g_threadSlots[id - 1];
  return slot.used.load() ? &slot : nullptr;
}

void SleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace platform {

// By default the C library gives each thread that allocates an arena of
// its own, reserving 132 KiB and keeping pages of it resident for the few
// small blocks the program's threads ever ask for (a semaphore's queue, a
// thread's exit list, the console's buffer); with one arena they share the
// heap's lock, which those rare allocations never contend for.  Set before
// the first thread starts, so that no thread has picked an arena yet.
void ShareOneHeap() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  (void)mallopt(M_ARENA_MAX, 1);  // refused (another allocator): threads only take more memory
}

}  // namespace platform

USHORT DosCreateThread(PFNTHREAD pfn, PTID ptid, PBYTE /*pbStackTop*/) {
  if (pfn == nullptr || ptid == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ShareOneHeap();
  InstallSuspendHandler();
  for (std::size_t i = 0; i < kMaxThreads; ++i) {
    bool expected = false;
    if (!g_threadSlots[i].used.compare_exchange_strong(expected, true)) continue;
    ThreadSlot& slot = g_threadSlots[i];
    slot.entry = pfn;
    if (pthread_create(&slot.handle, nullptr, ThreadStart, &slot) != 0) {
      slot.used.store(false);
      return ERROR_NO_PROC_SLOTS;
    }
    *ptid = static_cast<TID>(i + 1);
    return 0;
  }
  return ERROR_NO_PROC_SLOTS;
}

USHORT DosSetPrty(USHORT usScope, USHORT fPrtyClass, SHORT sChange, USHORT id) {
  if (usScope != PRTYS_THREAD) return ERROR_INVALID_PARAMETER;
  ThreadSlot* slot = SlotOf(id);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  while (!slot->started.load()) SleepMs(1);
  const pid_t kid = slot->kernelId.load();

  // Ordinary (non-real-time) scheduling only: a nice value cannot starve
  // the rest of the machine.  The time-critical class starts at -10.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(kid));
  if (current == -1 && errno != 0) return ERROR_INVALID_PARAMETER;
  int base = current;
  if (fPrtyClass == PRTYC_TIMECRITICAL)
    base = -10;
  else if (fPrtyClass == PRTYC_REGULAR)
    base = 0;
  else if (fPrtyClass == PRTYC_IDLETIME)
    base = 19;
  int wanted = base - sChange;
  if (wanted < -20) wanted = -20;
  if (wanted > 19) wanted = 19;

  // Without the right to raise priority, go as far as RLIMIT_NICE allows.
  rlimit limit{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NICE, &limit) == 0) {
    const int floor = 20 - static_cast<int>(limit.rlim_cur);
    if (wanted < floor) wanted = floor < current ? floor : current;
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(kid), wanted) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

USHORT DosSuspendThread(TID tid) {
  ThreadSlot* slot = SlotOf(tid);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  if (pthread_kill(slot->handle, SuspendSignal()) != 0) return ERROR_INVALID_PARAMETER;
  // Wait until the thread is in the handler, so that it makes no further
  // call once this returns; a second at most, for a thread the kernel holds
  // in an uninterruptible wait.
  for (int i = 0; i < 1000 && !slot->suspended.load(); ++i) SleepMs(1);
  return slot->suspended.load() ? 0 : ERROR_SEM_TIMEOUT;
}

void DosSleep(ULONG ulMilliseconds) { SleepMs(static_cast<long>(ulMilliseconds)); }

ULONG DosGetMsCount() { return static_cast<ULONG>(platform::MonotonicMs()); }

void DosExit(USHORT fTerminate, USHORT usResult) {
  if (fTerminate == EXIT_THREAD) pthread_exit(nullptr);
  // Messages are written straight to the descriptors, so nothing waits in a
  // buffer; only the console's mode (and a port's exclusive flag, should it
  // still be open) is left to put back.
  platform::PrepareProcessEnd();
  _exit(usResult);
}
