// SPDX-License-Identifier: MIT
// RAM semaphores on one process-wide mutex, with a condition variable for
// each semaphore so that releasing one wakes only the threads that wait on
// it (the receive loop releases its lock after every read).
//
// The semaphore word in the caller's storage is only ever read or written
// atomically.  Taking a semaphore that is free with nobody queued for it,
// and releasing one that nobody waits for (the receive loop's every read),
// take no mutex: the word is taken by a compare-and-swap, which a queued
// requester makes too, and a release that finds a waiter counted passes
// through the mutex before it wakes them, so that no waiter can have looked
// at the word and not yet be asleep.  Requesters of a semaphore queue up in arrival order,
// so a lock is handed to the thread that has waited longest: a thread that
// releases and at once requests again (the receive loop) queues behind a
// thread that was already waiting (the keyboard thread wanting the screen).
//
// A semaphore taken with DosSemRequest records its holder, so that a
// requester that has to wait can end the holder's give-way wait
// (give_way.h): each thread that has made such a wait is listed, from its
// first one until it ends, with an eventfd of its own, which the requester
// makes readable while the thread waits.  A wait begins and ends without
// the mutex while nobody has asked for a semaphore the thread holds (the
// receive loop's every read): the entry's flags are atomics, and a
// requester and a beginning wait each write their own flag before reading
// the other's, so that at least one of them sees the other.  A thread in a
// blocking call of a give-way wait (give_way.h) is also sent the kick
// signal; the call's flag and the wake are written and read in the same
// crossed order.
#include "platform/base/semaphores.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/give_way.h"
#include "platform/base/thread_kick.h"

namespace {

struct SemState {
  HSEM sem = nullptr;
  std::deque<std::uint64_t> tickets;   // requesters in arrival order
  std::atomic<std::size_t> queued{0};  // tickets.size(), for a request without the mutex
  std::condition_variable changed;
  std::atomic<int> waiters{0};  // threads in a wait on `changed`: a release with none wakes nobody
  // The thread that took it with DosSemRequest, 0 for none.  Set right
  // after the word is taken; a requester that finds 0 there meanwhile is
  // seen by the new holder instead (DosSemRequest).
  std::atomic<pid_t> holder{0};
  // The newest request its holders have given way to: each request ends
  // one give-way wait, not every wait for as long as it stays queued (a
  // holder that keeps the semaphore on purpose, an XModem receive holding
  // the screen while the receive loop waits for it, would otherwise find
  // every read of its own ended at once and spin).
  std::uint64_t givenWayTo = 0;
};

// A thread that makes give-way waits, and the descriptor that ends them.
// thread and fd change with the mutex held only.
struct GivingWay {
  pid_t thread = 0;  // 0: a free entry
  int fd = -1;
  std::atomic<bool> waiting{false};  // the thread is in a give-way wait
  std::atomic<bool> woken{false};    // fd was made readable and not yet emptied
  // A semaphore the thread holds may have been asked for since the thread
  // last looked with the mutex held: its next wait looks again.
  std::atomic<bool> maybeWanted{false};
  std::atomic<bool> inCall{false};  // the wait is a blocking call that the kick signal ends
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

std::atomic_ref<ULONG> Word(HSEM hsem) { return std::atomic_ref<ULONG>(*static_cast<ULONG*>(hsem)); }

// Takes the word if it is clear.
bool TakeWord(HSEM hsem) {
  ULONG clear = 0;
  return Word(hsem).compare_exchange_strong(clear, 1);
}

pid_t ThisThread() {
  thread_local const pid_t id = static_cast<pid_t>(syscall(SYS_gettid));
  return id;
}

// The calling thread's give-way entry, taken at its first give-way wait
// and given up (its eventfd closed) when the thread ends.
struct WakeDescriptor {
  GivingWay* entry = nullptr;
  WakeDescriptor() = default;
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;
  ~WakeDescriptor();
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
    // Seen by the holder's next wait when this one does not see it waiting.
    g.maybeWanted.store(true);
    if (!g.waiting.load()) continue;
    g.woken.store(true);
    Wake(g.fd);
    if (g.inCall.load()) platform::KickThread(g.thread);
    st.givenWayTo = ticket;
  }
}

// The calling thread took a semaphore others may be queued for; its next
// give-way wait looks whether they are.
void MarkOwnMaybeWanted() {
  if (g_wakeDescriptor.entry != nullptr) g_wakeDescriptor.entry->maybeWanted.store(true);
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
// The thread's last semaphore, looked up without a search and without the
// mutex (the receive loop takes and releases the same one for every read):
// states never move, and a state's sem never changes once it is made.
thread_local SemState* t_last = nullptr;

SemState* LastStateOf(HSEM hsem) { return t_last != nullptr && t_last->sem == hsem ? t_last : nullptr; }

// With g_semMutex held.
SemState& StateOf(HSEM hsem) {
  SemState*& last = t_last;
  if (last != nullptr && last->sem == hsem) return *last;
  for (auto& st : g_semTable.states)
    if (st.sem == hsem) return *(last = &st);
  SemState& st = g_semTable.states.emplace_back();
  st.sem = hsem;
  last = &st;
  return st;
}

// Waits on the semaphore's condition until ready() holds; false when the
// time-out passed first.  The waiter sleeps in the kernel at once: a thread
// that looks again and again for a short hand-over (an upload's next 64-byte
// block) burns more time than it saves, on a machine that has a core to spare
// as much as on one that has none.
template <typename Ready>
bool WaitUntil(SemState& st, std::unique_lock<std::mutex>& lock, LONG lTimeout, Ready ready) {
  if (ready()) return true;
  ++st.waiters;
  bool got = true;
  if (lTimeout < 0)
    st.changed.wait(lock, ready);
  else
    got = st.changed.wait_for(lock, std::chrono::milliseconds(lTimeout), ready);
  --st.waiters;
  return got;
}

}  // namespace

USHORT DosSemSet(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_semMutex);
  Word(hsem).store(1);
  StateOf(hsem).holder.store(0);  // set, but held by no thread
  return 0;
}

USHORT DosSemClear(HSEM hsem) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  SemState* st = LastStateOf(hsem);
  if (st == nullptr) {
    std::lock_guard<std::mutex> lock(g_semMutex);
    st = &StateOf(hsem);
  }
  // The holder first: a thread that takes the word next sets its own.
  st->holder.store(0);
  Word(hsem).store(0);
  // A waiter counts itself before it looks at the word: one that looked
  // before the store is asleep once the mutex is let go.
  if (st->waiters.load() == 0) return 0;
  { std::lock_guard<std::mutex> lock(g_semMutex); }
  // Outside the mutex, so that a woken waiter does not at once block on it;
  // the state lives as long as the process.
  st->changed.notify_all();
  return 0;
}

namespace {

// Free, and nobody queued before this request: taken at once (the receive
// loop's every read), without a place in the queue.  A requester that
// queued meanwhile and found no holder named yet is seen here: the next
// give-way wait looks whether the semaphore is wanted.
bool TakeFree(SemState& st, HSEM hsem) {
  if (st.queued.load() != 0 || !TakeWord(hsem)) return false;
  st.holder.store(ThisThread());
  if (st.queued.load() != 0) MarkOwnMaybeWanted();
  return true;
}

}  // namespace

USHORT DosSemRequest(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  SemState* last = LastStateOf(hsem);
  if (last != nullptr && TakeFree(*last, hsem)) return 0;
  std::unique_lock<std::mutex> lock(g_semMutex);
  SemState& st = StateOf(hsem);
  if (TakeFree(st, hsem)) return 0;
  const std::uint64_t ticket = g_semTable.nextTicket++;
  st.tickets.push_back(ticket);
  st.queued.store(st.tickets.size());
  // A holder waiting for something else gives way (give_way.h).
  if (Word(hsem).load() != 0 && st.holder.load() != 0 && lTimeout != SEM_IMMEDIATE_RETURN) WakeHolder(st, ticket);
  const bool got = WaitUntil(st, lock, lTimeout, [&] { return st.tickets.front() == ticket && TakeWord(hsem); });
  std::erase(st.tickets, ticket);
  st.queued.store(st.tickets.size());
  if (got) {
    st.holder.store(ThisThread());
    if (!st.tickets.empty()) MarkOwnMaybeWanted();
  }
  // A requester that gave up may have stood in front of others.
  else
    st.changed.notify_all();
  return got ? 0 : ERROR_SEM_TIMEOUT;
}

USHORT DosSemWait(HSEM hsem, LONG lTimeout) {
  if (hsem == nullptr) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(g_semMutex);
  return WaitUntil(StateOf(hsem), lock, lTimeout, [&] { return Word(hsem).load() == 0; }) ? 0 : ERROR_SEM_TIMEOUT;
}

namespace {

WakeDescriptor::~WakeDescriptor() {
  if (entry == nullptr) return;
  std::lock_guard<std::mutex> lock(g_semMutex);
  // Only read and written here and by requesters, under the mutex: nothing to lose.
  (void)close(entry->fd);
  entry->thread = 0;
  entry->fd = -1;
  entry->waiting.store(false);
  entry->woken.store(false);
  entry->maybeWanted.store(false);
  entry->inCall.store(false);
}

// The calling thread's entry, taken at its first give-way wait; null when
// no descriptor or no free entry could be had (its waits run their course).
GivingWay* OwnEntry() {
  if (g_wakeDescriptor.entry != nullptr) return g_wakeDescriptor.entry;
  const pid_t self = ThisThread();
  std::lock_guard<std::mutex> lock(g_semMutex);
  for (GivingWay& g : g_semTable.givingWay) {
    if (g.thread != 0) continue;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;  // tried again at the next wait
    g.thread = self;
    g.fd = fd;
    g.maybeWanted.store(true);  // its first wait looks at what it holds
    g_wakeDescriptor.entry = &g;
    return &g;
  }
  return nullptr;
}

// With g_semMutex held: empties the descriptor of a wake no wait took.
void TakeStaleWake(GivingWay& g) {
  if (!g.woken.exchange(false)) return;
  std::uint64_t stale = 0;
  // EAGAIN once it is empty.
  while (read(g.fd, &stale, sizeof stale) > 0) {
  }
}

}  // namespace

namespace platform {

GiveWayScope::GiveWayScope() : fd_(-1) {
  GivingWay* const g = OwnEntry();
  if (g == nullptr) return;  // no descriptor to be had: the wait runs its course
  fd_ = g->fd;
  // A wake left from an earlier wait was made with the mutex held, before
  // the semaphore it was for could be released: emptied before this wait
  // counts, so that it does not end this one.
  if (g->woken.load()) {
    std::lock_guard<std::mutex> lock(g_semMutex);
    TakeStaleWake(*g);
  }
  g->waiting.store(true);
  if (!g->maybeWanted.load()) return;  // nobody asked: no lock (every read of a busy line)
  std::lock_guard<std::mutex> lock(g_semMutex);
  g->maybeWanted.store(false);
  if (HeldAndWanted(ThisThread()) && !g->woken.load()) {  // asked for before this wait began
    g->woken.store(true);
    Wake(g->fd);
  }
}

bool GiveWayScope::asked() const { return fd_ >= 0 && g_wakeDescriptor.entry->woken.load(); }

bool GiveWayScope::BeginBlockingCall() {
  if (fd_ < 0) return true;  // nothing can ask: the call runs its course
  GivingWay& g = *g_wakeDescriptor.entry;
  if (!PrepareKick()) return !g.woken.load();  // no kick to be had: the call's own bound ends it
  g.inCall.store(true);
  if (!g.woken.load()) return true;
  g.inCall.store(false);
  return false;
}

void GiveWayScope::EndBlockingCall() {
  if (fd_ >= 0) g_wakeDescriptor.entry->inCall.store(false);
}

GiveWayScope::~GiveWayScope() {
  if (fd_ < 0) return;
  // A requester that still sees the thread waiting wakes it, with woken
  // set: the next wait empties the descriptor first.
  g_wakeDescriptor.entry->waiting.store(false, std::memory_order_release);
}

}  // namespace platform
