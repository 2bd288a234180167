// SPDX-License-Identifier: MIT
// RAM semaphores: events and mutual exclusion between threads, run under
// the ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(Semaphores, ZeroStorageStartsClearAndRequestOwnsIt) {
  ULONG sem = 0;
  // The wait only looks and does not take: the request on the next line still finds the semaphore
  // clear.
  EXPECT_EQ(DosSemWait(&sem, SEM_IMMEDIATE_RETURN), 0);
  ASSERT_EQ(DosSemRequest(&sem, SEM_IMMEDIATE_RETURN), 0);
  // Ownership does not nest. The thread that already holds the semaphore is refused like any
  // other, here after 50 ms.
  EXPECT_EQ(DosSemRequest(&sem, 50), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(DosSemWait(&sem, 50), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(DosSemClear(&sem), 0);
  EXPECT_EQ(DosSemRequest(&sem, SEM_IMMEDIATE_RETURN), 0);
  DosSemClear(&sem);
}

TEST(Semaphores, ClearWakesEveryWaiterOfAnEvent) {
  ULONG event = 0;
  // Zero storage counts as clear, so without this set the waiters would pass straight through.
  DosSemSet(&event);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (DosSemWait(&event, SEM_INDEFINITE_WAIT) == 0) ++woken;
    });
  // Gives the threads time to block; otherwise the zero below could just mean that none had
  // started.
  DosSleep(50);
  EXPECT_EQ(woken.load(), 0);
  DosSemClear(&event);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(Semaphores, RequestIsMutualExclusion) {
  ULONG lock = 0;
  long counter = 0;  // deliberately not atomic: the semaphore must guard it
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        DosSemRequest(&lock, SEM_INDEFINITE_WAIT);
        ++counter;
        DosSemClear(&lock);
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 5000 rounds; two overlapping increments could lose one and leave less.
  EXPECT_EQ(counter, 20000);
}

// The receive loop releases the lock and requests it again at once; a thread
// that was already waiting must get it next, not after many more rounds.
TEST(Semaphores, WaitingRequesterIsServedBeforeAReturningHolder) {
  ULONG lock = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> holderRounds{0};
  std::thread holder([&] {
    while (!stop.load()) {
      DosSemRequest(&lock, SEM_INDEFINITE_WAIT);
      ++holderRounds;
      DosSleep(5);
      DosSemClear(&lock);
    }
  });
  DosSleep(30);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int before = holderRounds.load();
    ASSERT_EQ(DosSemRequest(&lock, SEM_INDEFINITE_WAIT), 0);
    // Up to two rounds are fair: the holder may have the lock but not have counted it when before
    // is read, and may get in once more before this request queues.
    const int rounds = holderRounds.load() - before;
    DosSemClear(&lock);
    EXPECT_LE(rounds, 2) << "the holder went round " << rounds << " times first";
    DosSleep(10);
  }
  stop = true;
  holder.join();
}

TEST(Semaphores, RequesterThatTimesOutDoesNotBlockThoseBehindIt) {
  ULONG lock = 0;
  ASSERT_EQ(DosSemRequest(&lock, SEM_INDEFINITE_WAIT), 0);
  std::thread impatient([&] { EXPECT_EQ(DosSemRequest(&lock, 20), ERROR_SEM_TIMEOUT); });
  std::atomic<bool> got{false};
  std::thread patient([&] {
    DosSleep(5);
    if (DosSemRequest(&lock, SEM_INDEFINITE_WAIT) == 0) got = true;
  });
  // The lock stays held until this thread has timed out; cleared earlier, its request could
  // succeed. The patient one, asking about 5 ms later, is normally queued behind it.
  impatient.join();
  DosSleep(20);
  DosSemClear(&lock);
  patient.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
