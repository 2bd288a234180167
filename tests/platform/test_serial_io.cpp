// SPDX-License-Identifier: MIT
// Reads and writes of the serial port against a far end the test plays on a
// pseudo-terminal master: both read modes, a block trickled at line pace,
// time-outs of reads one after another, a write racing a pending read, a
// slow far end, a write time-out, and a far end that vanishes.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/port_requests.h"
#include "support/port_test.h"

using namespace vtest;

namespace {

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

class SerialIo : public PortTest {
 protected:
  BYTE Status() { return PortStatus(port); }
};

TEST_F(SerialIo, WaitForSomethingReturnsWhatIsThereOrNothingAfterTheTimeOut) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 1000, kWaitForSomething)), 0);
  ASSERT_TRUE(vtest::WriteAll(line.master(), "hello"));
  char buf[512];
  USHORT n = 0;
  auto start = Clock::now();
  ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_LT(MsSince(start), 5000) << "waited for the full count instead of returning early";

  // More than asked for: the rest stays for the next read.
  ASSERT_TRUE(vtest::WriteAll(line.master(), "0123456789"));
  ASSERT_EQ(DosRead(port, buf, 4, &n), 0);
  EXPECT_EQ(std::string(buf, n), "0123");
  ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "456789");

  // A quiet line: 0 bytes, success, once the time-out has passed.
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 30, kWaitForSomething)), 0);
  start = Clock::now();
  n = 99;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_GE(MsSince(start), 290);
}

TEST_F(SerialIo, NormalModeWaitsForTheFullCountOrAQuietTimeOut) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 30, kNormal)), 0);
  char buf[64];
  USHORT n = 0;
  ASSERT_TRUE(vtest::WriteAll(line.master(), "0123456789"));
  auto start = Clock::now();
  ASSERT_EQ(DosRead(port, buf, 20, &n), 0);
  EXPECT_EQ(std::string(buf, n), "0123456789");  // short, after the time-out
  EXPECT_GE(MsSince(start), 290);

  // The count arrives in pieces, each well within the time-out of the last.
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 100, kNormal)), 0);
  std::thread far([&] {
    for (const char* piece : {"abc", "defg", "hij"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      vtest::WriteAll(line.master(), piece);
    }
  });
  ASSERT_EQ(DosRead(port, buf, 10, &n), 0);
  far.join();
  EXPECT_EQ(std::string(buf, n), "abcdefghij");
}

// 131 bytes at the pace of a 1200 bit/s line take about 1.1 s, longer than
// the 1 s read time-out; since the time-out restarts with every byte, one
// read takes the whole block.
TEST_F(SerialIo, NormalModeReadsABlockTrickledAt1200BitsPerSecond) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 100, kNormal)), 0);
  const std::string block = Pattern(131);
  std::thread far([&] {
    for (char c : block) {
      std::this_thread::sleep_for(std::chrono::microseconds(8400));  // 10 bits at 1200 bit/s
      vtest::WriteAll(line.master(), std::string(1, c));
    }
  });
  char buf[131];
  USHORT n = 0;
  const auto start = Clock::now();
  const USHORT rc = DosRead(port, buf, sizeof buf, &n);
  const long long took = MsSince(start);
  far.join();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(n, 131);
  EXPECT_EQ(std::string(buf, n), block);
  EXPECT_GE(took, 1000) << "the block came faster than the time-out: the test proves nothing";
}

// Each read waits out its own time-out, whatever the reads before it on the
// same thread waited for: a byte every 50 ms keeps every read of a 300 ms
// time-out busy for well over the time-out, and none comes back empty; a
// short time-out after a long one (the receive loop's 1 s, then a
// transfer's 100 ms) ends when its own time is up.
TEST_F(SerialIo, EveryReadHasItsOwnTimeOutWhateverCameBefore) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 30, kWaitForSomething)), 0);
  const std::string trickle = Pattern(30);
  std::thread far([&] {
    for (char c : trickle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      vtest::WriteAll(line.master(), std::string(1, c));
    }
  });
  std::string received;
  int empty = 0;
  char buf[64];
  while (received.size() < trickle.size() && empty < 3) {
    USHORT n = 0;
    ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
    received.append(buf, n);
    if (n == 0) ++empty;
  }
  far.join();
  EXPECT_EQ(empty, 0) << "a read came back empty while a byte came every 50 ms";
  EXPECT_EQ(received, trickle);

  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 1000, kWaitForSomething)), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vtest::WriteAll(line.master(), "x");
  });
  USHORT n = 0;
  ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);  // waits, for up to 10 s
  late.join();
  EXPECT_EQ(std::string(buf, n), "x");
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 30, kWaitForSomething)), 0);
  const auto start = Clock::now();
  n = 99;
  EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_LT(MsSince(start), 5000) << "the quiet read waited for the time-out of the read before it";
}

// The keyboard thread writes a key while the receive thread waits in a read
// on the same handle: the write must not wait for the read.
TEST_F(SerialIo, AOneByteWriteGoesThroughWhileAReadWaits) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 3000, kWaitForSomething)), 0);
  std::atomic<bool> readReturned{false};
  char got[8];
  USHORT n = 0;
  USHORT rc = 0xFFFF;
  std::thread reader([&] {
    rc = DosRead(port, got, sizeof got, &n);
    readReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the read start waiting
  USHORT sent = 0;
  ASSERT_EQ(DosWrite(port, "k", 1, &sent), 0);
  EXPECT_EQ(sent, 1);
  std::string out;
  EXPECT_TRUE(vtest::ReadExactly(line.master(), 1, vtest::kLongWait, &out));
  EXPECT_EQ(out, "k");
  EXPECT_FALSE(readReturned) << "the read ended before the far end sent anything";
  ASSERT_TRUE(vtest::WriteAll(line.master(), "r"));
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(got, n), "r");
}

// A thread that holds a semaphore across its reads, as the receive loop
// does, lets a requester in at once on a quiet line: the read has nothing
// and gives way, and no byte is lost or reordered around it.  A read in
// normal mode (a transfer's block) runs its course.
TEST_F(SerialIo, AQuietReadGivesWayToARequesterOfTheSemaphoreItsCallerHolds) {
  ULONG sem = 0;
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 1000, kWaitForSomething)), 0);
  const std::string stream = Pattern(20000);
  std::string received;
  std::thread receiver([&] {
    char buf[512];
    while (received.size() < stream.size()) {
      DosSemRequest(&sem, SEM_INDEFINITE_WAIT);
      USHORT n = 0;
      if (DosRead(port, buf, sizeof buf, &n) == 0) received.append(buf, n);
      DosSemClear(&sem);
    }
  });
  const std::size_t parts = 4;
  for (std::size_t part = 0; part < parts; ++part) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the receiver is deep in a quiet read
    const auto asked = Clock::now();
    ASSERT_EQ(DosSemRequest(&sem, SEM_INDEFINITE_WAIT), 0);
    EXPECT_LT(MsSince(asked), 5000) << "the request waited out the 10 s read";
    // Bytes that come while the requester holds the semaphore wait in the
    // device for the receiver's next read.
    const std::size_t size = stream.size() / parts;
    ASSERT_TRUE(vtest::WriteAll(line.master(), std::string_view(stream).substr(part * size, size)));
    DosSemClear(&sem);
  }
  receiver.join();
  EXPECT_EQ(received.size(), stream.size());
  EXPECT_TRUE(received == stream) << "bytes lost or out of order";

  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 50, kNormal)), 0);
  std::thread blockReader([&] {
    DosSemRequest(&sem, SEM_INDEFINITE_WAIT);
    char block[131];
    USHORT n = 0;
    DosRead(port, block, sizeof block, &n);
    DosSemClear(&sem);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = Clock::now();
  ASSERT_EQ(DosSemRequest(&sem, SEM_INDEFINITE_WAIT), 0);
  EXPECT_GE(MsSince(asked), 300) << "a normal-mode read gave way";
  DosSemClear(&sem);
  blockReader.join();
}

// A holder that keeps the semaphore between its reads (a transfer holding
// the screen's), asked for while it is busy between two reads, gives way
// in its next read on a quiet line, and only in that one: the read after
// it, the request still standing, runs its course.  Both on a thread whose
// first wait that is, and on one that has waited before.
TEST_F(SerialIo, ARequestMadeBetweenReadsEndsTheNextQuietReadOnly) {
  for (const bool waitedBefore : {false, true}) {
    SCOPED_TRACE(waitedBefore ? "a thread that has waited before" : "the thread's first wait");
    std::thread holder([&] {
      ULONG sem = 0;
      char buf[64];
      USHORT n = 0;
      ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 5, kWaitForSomething)), 0);
      if (waitedBefore) {
        ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);  // a quiet 50 ms read
      }
      ASSERT_TRUE(vtest::WriteAll(line.master(), std::string_view("a")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
      ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 1000, kWaitForSomething)), 0);
      ASSERT_EQ(DosSemRequest(&sem, SEM_INDEFINITE_WAIT), 0);
      std::atomic<bool> granted{false};
      std::thread requester([&] {
        if (DosSemRequest(&sem, SEM_INDEFINITE_WAIT) == 0) granted = true;
        DosSemClear(&sem);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asked while this thread does other work
      auto began = Clock::now();
      EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
      EXPECT_EQ(n, 0);
      EXPECT_LT(MsSince(began), 5000) << "the read waited out its 10 s time-out";
      EXPECT_EQ(SetControlBlock(port, ControlBlock(100, 30, kWaitForSomething)), 0);
      began = Clock::now();
      EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
      EXPECT_GE(MsSince(began), 250) << "one request ended a second read";
      EXPECT_FALSE(granted.load());
      DosSemClear(&sem);
      requester.join();
      EXPECT_TRUE(granted.load());
    });
    holder.join();
  }
}

// A request for the semaphore made while the holder's read is already
// waiting on a quiet line (the receive loop deep in its read when a key
// wants a prompt) ends that read at once, not at the next moment the read
// would have looked anyway.  Each request is made a little after the read
// began; the typical give-way (the median of several, so that one slow
// wake-up on a busy machine does not decide) is far below the tenths of a
// second a read that notices only by itself takes.
TEST_F(SerialIo, ARequestWhileTheReadWaitsEndsItAtOnce) {
  ULONG sem = 0;
  ASSERT_EQ(SetControlBlock(port, ControlBlock(100, 1000, kWaitForSomething)), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> readsBegun{0};
  std::thread holder([&] {
    char buf[64];
    while (!stop) {
      DosSemRequest(&sem, SEM_INDEFINITE_WAIT);
      ++readsBegun;
      USHORT n = 0;
      DosRead(port, buf, sizeof buf, &n);
      DosSemClear(&sem);
    }
  });
  std::vector<long long> giveWays;
  for (int round = 0; round < 7; ++round) {
    const int begun = readsBegun;
    while (readsBegun == begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the read is waiting by now
    const auto asked = Clock::now();
    if (DosSemRequest(&sem, 5000) != 0) {
      ADD_FAILURE() << "the read did not give way";
      break;
    }
    giveWays.push_back(MsSince(asked));
    DosSemClear(&sem);
  }
  stop = true;
  ASSERT_TRUE(vtest::WriteAll(line.master(), "x"));  // ends the last read
  holder.join();
  ASSERT_EQ(giveWays.size(), 7u);
  std::sort(giveWays.begin(), giveWays.end());
  EXPECT_LT(giveWays[giveWays.size() / 2], 100) << "the median give-way took " << giveWays[giveWays.size() / 2]
                                                << " ms, the slowest " << giveWays.back() << " ms";
}

// The far end takes small bursts with pauses, slower than the line fills:
// each write has to wait for room far longer than its time-out, and must
// not give up as long as bytes keep being taken (the time-out runs from the
// last byte taken).  Nothing is lost and every byte is reported.
TEST_F(SerialIo, WriteToASlowFarEndLosesNothing) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(50, 100, kWaitForSomething)), 0);
  const std::string data = Pattern(3 * 65535);
  std::string received;
  std::thread far([&] {
    char buf[128];  // at most 128 bytes per 2 ms: under 64 KiB/s
    while (received.size() < data.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pollfd p{line.master(), POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t r = read(line.master(), buf, sizeof buf);
      if (r <= 0) break;
      received.append(buf, static_cast<std::size_t>(r));
    }
  });
  long long slowest = 0;
  for (std::size_t off = 0; off < data.size(); off += 65535) {
    USHORT n = 0;
    const auto start = Clock::now();
    EXPECT_EQ(DosWrite(port, data.data() + off, 65535, &n), 0);
    slowest = std::max(slowest, MsSince(start));
    EXPECT_EQ(n, 65535);
  }
  far.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "the bytes the far end received differ";
  EXPECT_EQ(Status() & COM_STATUS_WRITE_TIMEOUT, 0);
  EXPECT_GT(slowest, 500) << "no write outlasted its time-out: the test proves nothing";
}

// A far end that reads nothing: once the line is full, the write gives up
// after its time-out, says how much went out, and the status tells.
TEST_F(SerialIo, WriteToAStuckLineTimesOutShort) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(20, 100, kWaitForSomething)), 0);
  const std::string data = Pattern(65535);
  USHORT rc = 0;
  USHORT n = 0;
  std::size_t total = 0;
  for (int i = 0; i < 20 && rc == 0; ++i) {
    const auto start = Clock::now();
    rc = DosWrite(port, data.data(), 65535, &n);
    total += n;
    if (rc != 0) {
      EXPECT_GE(MsSince(start), 190) << "gave up before the write time-out";
    }
  }
  ASSERT_EQ(rc, ERROR_SEM_TIMEOUT);
  EXPECT_LT(n, 65535);
  EXPECT_NE(Status() & COM_STATUS_WRITE_TIMEOUT, 0);
  // What the write reports is what reached the far end.
  std::string out;
  EXPECT_TRUE(vtest::ReadExactly(line.master(), total, vtest::kLongWait, &out));
  EXPECT_EQ(vtest::ReadFor(line.master(), vtest::Ms(100)), "");
  // A write that goes through clears the time-out bit.
  ASSERT_EQ(DosWrite(port, "x", 1, &n), 0);
  EXPECT_EQ(Status() & COM_STATUS_WRITE_TIMEOUT, 0);
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The far end goes away (a USB adapter pulled out): bytes already sent are
// still delivered, then every read and write fails, each only after its
// time-out, so a caller retrying in a loop does not burn the CPU.
TEST_F(SerialIo, AVanishedFarEndFailsAfterTheTimeOutWithoutSpinning) {
  ASSERT_EQ(SetControlBlock(port, ControlBlock(30, 50, kWaitForSomething)), 0);
  ASSERT_TRUE(vtest::WriteAll(line.master(), "last words"));
  char buf[512];
  USHORT n = 0;
  ASSERT_EQ(DosRead(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "last words");
  line.CloseMasterOnly();

  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  int reads = 0;
  while (MsSince(start) < 3000) {
    const auto t = Clock::now();
    n = 99;
    EXPECT_NE(DosRead(port, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_GE(MsSince(t), 490) << "a failed read came back before its time-out";
    ++reads;
  }
  const auto t = Clock::now();
  EXPECT_NE(DosWrite(port, "x", 1, &n), 0);
  EXPECT_GE(MsSince(t), 290) << "a failed write came back before its time-out";
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  EXPECT_GE(reads, 2);
  EXPECT_LT(cpu, 1.0) << "the failed port burned " << cpu << " s of CPU in about 4 s";
  EXPECT_NE(Status() & COM_STATUS_DEVICE_ERROR, 0);
}

// Normal and no-wait reads fail the same way: after the read time-out.
TEST(SerialIoVanished, EveryReadModeWaitsOutItsTimeOut) {
  for (BYTE mode : {kNormal, kWaitForSomething, BYTE{0x06}}) {
    FarEnd line(LineStart::Cooked);
    HFILE port = 0;
    ASSERT_EQ(OpenPort(line.device(), &port), 0);
    ASSERT_EQ(SetControlBlock(port, ControlBlock(30, 40, mode)), 0);
    line.CloseMasterOnly();
    char buf[16];
    USHORT n = 99;
    const auto t = Clock::now();
    EXPECT_EQ(DosRead(port, buf, sizeof buf, &n), ERROR_READ_FAULT) << "mode " << int(mode);
    EXPECT_EQ(n, 0);
    EXPECT_GE(MsSince(t), 390) << "mode " << int(mode);
    // A set request on the lost port is kept for its return; the status
    // tells the device failed.
    EXPECT_EQ(SetControlBlock(port, ControlBlock(30, 40, mode)), 0);
    EXPECT_NE(PortStatus(port) & COM_STATUS_DEVICE_ERROR, 0);
    EXPECT_EQ(DosClose(port), 0);
  }
}

}  // namespace
