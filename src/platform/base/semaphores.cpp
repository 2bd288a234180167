// SPDX-License-Identifier: MIT
// RAM semaphores on one process-wide mutex, with a condition variable for
// each semaphore so that releasing one wakes only the threads that wait on
// it (the receive loop releases its lock after every read).
//
// The semaphore word in the caller's storage is only ever read or written
// with the mutex held.  Requesters of a semaphore queue up in arrival order,
// so a lock is handed to the thread that has waited longest: a thread that
// releases and at once requests again (the receive loop) queues behind a
// thread that was already waiting (the keyboard thread wanting the screen).
//
// A semaphore taken with DosSemRequest records its holder, so that a
// requester that has to wait can end the holder's give-way wait
// (give_way.h): each thread in such a wait is listed with an eventfd of its
// own, which the requester makes readable.
#include "platform/base/semaphores.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/give_way.h"

namespace {

struct SemState {
  HSEM sem = nullptr;
  std::deque<std::uint64_t> tickets;  // requesters in arrival order
  std::condition_variable changed;
  pid_t holder = 0;  // the thread that took it with DosSemRequest, 0 for none
  // The newest request its holders have given way to: each request ends
  // one give-way wait, not every wait for as long as it stays queued (a
  // holder that keeps the semaphore on purpose, an XModem receive holding
  // the screen while the receive loop waits for it, would otherwise find
  // every read of its own ended at once and spin).
  std::uint64_t givenWayTo = 0;
};

// A thread in a give-way wait, and the descriptor that ends it.
struct GivingWay {
  pid_t thread = 0;  // 0: a free entry
  int fd = -1;
  bool woken = false;  // the descriptor was made readable during this wait
};

// Made once and never destroyed: threads may still wait on a semaphore
// while the process runs its exit handlers, and destroying a condition
// variable that has waiters blocks for ever.
struct SemTable {
  std::mutex mutex;
  std::deque<SemState> states;  // never shrinks, so references stay valid
  std::uint64_t nextTicket = 1;
  std::array<GivingWay, 16> givingWay{};
};
SemTable& g_semTable = *new SemTable;

std::mutex& g_semMutex = g_semTable.mutex;

ULONG& Word(HSEM hsem) { return *static_cast<ULONG*>(hsem); }

pid_t ThisThread() {
  thread_local const pid_t id = static_cast<pid_t>(syscall(SYS_gettid));
  return id;
}

// The calling thread's eventfd for give-way waits, made at its first such
// wait and closed when the thread ends (no entry names it by then).
struct WakeDescriptor {
  int fd = -1;
  // A wake may wait in it, made readable by a wait that ended for another
  // reason: only then does the next wait read it empty first, so that a
  // wait that was never woken (a paced line's every read) costs no read.
  bool mayHoldWake = false;
  WakeDescriptor() = default;
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;
  ~WakeDescriptor() {
    if (fd >= 0) (void)close(fd);  // only read and written here: nothing to lose
  }
};
thread_local WakeDescriptor g_wakeDescriptor;

// With g_semMutex held.
void Wake(int fd) {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and a full counter is readable.
  if (write(fd, &one, sizeof one) < 0) return;
}

// With g_semMutex held: ends the give-way wait of the semaphore's holder
// for the request ticket, if the holder is in one.
void WakeHolder(SemState& st, std::uint64_t ticket) {
  for (GivingWay& g : g_semTable.givingWay) {
    if (g.thread != st.holder) continue;
    Wake(g.fd);
    g.woken = true;
    st.givenWayTo = ticket;
  }
}

// With g_semMutex held: whether another thread asks for a semaphore this
// thread holds with a request no wait has given way to yet; that request
// is then taken as given way to.
bool HeldAndWanted(pid_t self) {
  bool wanted = false;
  for (SemState& st : g_semTable.states) {
    if (st.holder != self || st.tickets.empty() || st.tickets.back() <= st.givenWayTo) continue;
    st.givenWayTo = st.tickets.back();
    wanted = true;
  }
  return wanted;
}

// With g_semMutex held.
SemState& StateOf(HSEM hsem) {
  for (auto& st : g_semTable.states)
    if (st.sem == hsem) return st;
  SemState& st = g_semTable.states.emplace_back();
  st.sem = hsem;
  return st;
}

// Waits on the semaphore's condition until ready() holds; false when the
// time-out passed first.  The waiter sleeps in the kernel at once: a thread
// that looks again and again for a short hand-over (an upload's next 64-byte
// block) burns more time than it saves, on a machine that has a core to spare
// as much as on one that has none.
template <typename Ready>
bool WaitUntil(SemState& st, std::unique_lock<std::mutex>& lock, LONG lTimeout, Ready ready) {
  if (lTimeout < 0) {
    st.changed.wait(lock, ready);
    return true;
  }
  return st.changed.wait_for(lock, std::chrono::milliseconds(lTimeout), ready);
}

}  // namespace

USHORT DosSemSet(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_semMutex);
  Word(hsem) = 1;
  StateOf(hsem).holder = 0;  // set, but held by no thread
  return 0;
}

USHORT DosSemClear(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  SemState* st = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_semMutex);
    Word(hsem) = 0;
    st = &StateOf(hsem);
    st->holder = 0;
  }
  // Outside the mutex, so that a woken waiter does not at once block on it;
  // the state lives as long as the process.
  st->changed.notify_all();
  return 0;
}

USHORT DosSemRequest(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(g_semMutex);
  SemState& st = StateOf(hsem);
  if (Word(hsem) == 0 && st.tickets.empty()) {
    // Free, and nobody queued before this request: taken at once (the
    // receive loop's every read), without a place in the queue.
    Word(hsem) = 1;
    st.holder = ThisThread();
    return 0;
  }
  const std::uint64_t ticket = g_semTable.nextTicket++;
  st.tickets.push_back(ticket);
  // A holder waiting for something else gives way (give_way.h).
  if (Word(hsem) != 0 && st.holder != 0 && lTimeout != SEM_IMMEDIATE_RETURN) WakeHolder(st, ticket);
  const bool got = WaitUntil(st, lock, lTimeout, [&] { return Word(hsem) == 0 && st.tickets.front() == ticket; });
  std::erase(st.tickets, ticket);
  if (got) {
    Word(hsem) = 1;
    st.holder = ThisThread();
  }
  // A requester that gave up may have stood in front of others.
  else
    st.changed.notify_all();
  return got ? 0 : ERROR_SEM_TIMEOUT;
}

USHORT DosSemWait(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(g_semMutex);
  return WaitUntil(StateOf(hsem), lock, lTimeout, [&] { return Word(hsem) == 0; }) ? 0 : ERROR_SEM_TIMEOUT;
}

namespace platform {

GiveWayScope::GiveWayScope() : fd_(-1) {
  int& own = g_wakeDescriptor.fd;
  if (own < 0) own = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (own < 0) return;  // no descriptor to be had: the wait runs its course
  const pid_t self = ThisThread();
  std::lock_guard<std::mutex> lock(g_semMutex);
  if (g_wakeDescriptor.mayHoldWake) {
    std::uint64_t stale = 0;
    // What an earlier wait was not there to take; EAGAIN once it is empty.
    while (read(own, &stale, sizeof stale) > 0) {
    }
    g_wakeDescriptor.mayHoldWake = false;
  }
  for (GivingWay& g : g_semTable.givingWay) {
    if (g.thread != 0) continue;
    g = GivingWay{self, own, false};
    fd_ = own;
    if (HeldAndWanted(self)) {  // asked for before this wait began
      Wake(own);
      g.woken = true;
    }
    return;
  }
}

GiveWayScope::~GiveWayScope() {
  if (fd_ < 0) return;
  const pid_t self = ThisThread();
  std::lock_guard<std::mutex> lock(g_semMutex);
  for (GivingWay& g : g_semTable.givingWay) {
    if (g.thread != self) continue;
    if (g.woken) g_wakeDescriptor.mayHoldWake = true;
    g = GivingWay{};
  }
}

}  // namespace platform
