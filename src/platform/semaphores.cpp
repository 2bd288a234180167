// RAM semaphores on one process-wide mutex and condition variable.
//
// The semaphore word in the caller's storage is only ever read or written
// with the mutex held.  Requesters of a semaphore queue up in arrival order,
// so a lock is handed to the thread that has waited longest: a thread that
// releases and at once requests again (the receive loop) queues behind a
// thread that was already waiting (the keyboard thread wanting the screen).
#include "platform/semaphores.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace {

struct RequestQueue {
  HSEM sem;
  std::deque<std::uint64_t> tickets;  // requesters in arrival order
};

std::mutex semMutex;
std::condition_variable semChanged;
std::vector<RequestQueue> queues;  // guarded by semMutex
std::uint64_t nextTicket = 1;      // guarded by semMutex

ULONG& Word(HSEM hsem) { return *static_cast<ULONG*>(hsem); }

RequestQueue& QueueOf(HSEM hsem) {
  for (auto& q : queues)
    if (q.sem == hsem) return q;
  queues.push_back(RequestQueue{hsem, {}});
  return queues.back();
}

// Waits on semChanged until ready() holds; false when the time-out passed.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, LONG lTimeout, Ready ready) {
  if (lTimeout < 0) {
    semChanged.wait(lock, ready);
    return true;
  }
  return semChanged.wait_for(lock, std::chrono::milliseconds(lTimeout), ready);
}

}  // namespace

USHORT DosSemSet(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(semMutex);
  Word(hsem) = 1;
  return 0;
}

USHORT DosSemClear(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(semMutex);
    Word(hsem) = 0;
  }
  semChanged.notify_all();
  return 0;
}

USHORT DosSemRequest(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(semMutex);
  const std::uint64_t ticket = nextTicket++;
  QueueOf(hsem).tickets.push_back(ticket);
  const bool got = WaitUntil(lock, lTimeout, [&] {
    const auto& q = QueueOf(hsem);
    return Word(hsem) == 0 && q.tickets.front() == ticket;
  });
  auto& q = QueueOf(hsem);
  std::erase(q.tickets, ticket);
  if (got) Word(hsem) = 1;
  lock.unlock();
  // A requester that gave up may have stood in front of others.
  if (!got) semChanged.notify_all();
  return got ? 0 : ERROR_SEM_TIMEOUT;
}

USHORT DosSemWait(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(semMutex);
  return WaitUntil(lock, lTimeout, [&] { return Word(hsem) == 0; }) ? 0 : ERROR_SEM_TIMEOUT;
}
