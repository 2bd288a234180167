// SPDX-License-Identifier: MIT
// Threads: suspension for good, and a full thread table, run under the
// ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

namespace {

std::atomic<long> g_ticks{0};
void Ticker() {
  for (;;) {
    ++g_ticks;
    DosSleep(1);
  }
}

TEST(Threads, SuspendedThreadMakesNoFurtherProgress) {
  TID tid = 0;
  BYTE stack[16];
  ASSERT_EQ(DosCreateThread(Ticker, &tid, stack + sizeof stack), 0);
  while (g_ticks.load() < 5) DosSleep(1);
  DosSetPrty(PRTYS_THREAD, PRTYC_TIMECRITICAL, 1, tid);  // may be refused; must not hang
  ASSERT_EQ(DosSuspendThread(tid), 0);
  const long stopped = g_ticks.load();
  DosSleep(100);
  EXPECT_EQ(g_ticks.load(), stopped);
}

// Holds its slot for the rest of the process, as the program's threads do.
void Holder() {
  for (;;) DosSleep(1000);
}

// A program that cannot start another thread learns that, not something
// about files.
TEST(Threads, AFullThreadTableRefusesWithNoProcSlots) {
  BYTE stack[16];
  TID tid = 0;
  USHORT result = 0;
  int started = 0;
  while (started < 1000 && (result = DosCreateThread(Holder, &tid, stack + sizeof stack)) == 0) ++started;
  EXPECT_GT(started, 0);
  EXPECT_EQ(result, ERROR_NO_PROC_SLOTS);
}

}  // namespace
