// RAM semaphores on one process-wide mutex, with a condition variable for
// each semaphore so that releasing one wakes only the threads that wait on
// it (the receive loop releases its lock after every read).
//
// The semaphore word in the caller's storage is only ever read or written
// with the mutex held.  Requesters of a semaphore queue up in arrival order,
// so a lock is handed to the thread that has waited longest: a thread that
// releases and at once requests again (the receive loop) queues behind a
// thread that was already waiting (the keyboard thread wanting the screen).
#include "platform/base/semaphores.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/base/errors.h"

namespace {

struct SemState {
  HSEM sem = nullptr;
  std::deque<std::uint64_t> tickets;  // requesters in arrival order
  std::condition_variable changed;
};

// Made once and never destroyed: threads may still wait on a semaphore
// while the process runs its exit handlers, and destroying a condition
// variable that has waiters blocks for ever.
struct SemTable {
  std::mutex mutex;
  std::deque<SemState> states;  // never shrinks, so references stay valid
  std::uint64_t nextTicket = 1;
};
SemTable& g_semTable = *new SemTable;

std::mutex& g_semMutex = g_semTable.mutex;

ULONG& Word(HSEM hsem) { return *static_cast<ULONG*>(hsem); }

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
  return 0;
}

USHORT DosSemClear(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  SemState* st = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_semMutex);
    Word(hsem) = 0;
    st = &StateOf(hsem);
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
  const std::uint64_t ticket = g_semTable.nextTicket++;
  st.tickets.push_back(ticket);
  const bool got = WaitUntil(st, lock, lTimeout, [&] { return Word(hsem) == 0 && st.tickets.front() == ticket; });
  std::erase(st.tickets, ticket);
  if (got) Word(hsem) = 1;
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
