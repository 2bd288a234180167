// SPDX-License-Identifier: MIT
// The far end of the line read as a peer reads it, on a thread of its own:
// bursts of at most `burst` bytes with `pause` after each, until Stop.  A
// reader at a line's pace (AtBitRate) stands for a UART draining the line
// at its bit rate, for tests of what the program leaves queued.
//
//   LineReader reader(line.master(), 4096, Ms(10));
//   reader.WaitForCount(4096, kLongWait);
//   LineReader slow(line.master(), LineReader::AtBitRate(2400));
//   slow.SetPace(LineReader::Unpaced());   // from now on as fast as it can
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <algorithm>

#include "support/fd_io.h"

namespace vtest {

// How a far end reads: all along, or stalling once the upload has begun.
enum class Reading {
  Steady,
  // Stops reading after the first bytes until the line is full and the
  // port's write has waited out its time-out (a second), then reads on:
  // the write in flight ends having taken part of its block.
  StallUntilFull,
};

struct LineReader {
  struct Pace {
    std::size_t burst;
    Ms pause;
  };
  // 10 bits a character (8N1), in bursts a tenth of a second apart.
  static Pace AtBitRate(unsigned bitsPerSecond) { return Pace{std::max<std::size_t>(bitsPerSecond / 100, 1), Ms(100)}; }
  static Pace Unpaced() { return Pace{65536, Ms(0)}; }

  LineReader(int fd, std::size_t burst, Ms pause, Reading reading = Reading::Steady)
      : LineReader(fd, Pace{burst, pause}, reading) {}
  LineReader(int fd, Pace pace, Reading reading = Reading::Steady);
  ~LineReader() { Stop(); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads at another pace from the next burst on.
  void SetPace(Pace pace);
  std::size_t Count();
  // Everything that has come so far.
  std::string Got();
  // Waits until at least n bytes have come.
  bool WaitForCount(std::size_t n, Ms timeout);
  // Waits until the byte c has come at index `from` or later; returns
  // everything before it, or nullopt on time-out.
  std::optional<std::string> WaitForByte(char c, std::size_t from, Ms timeout);
  void Stop();

 private:
  void Run();
  void StallUntilFull();

  int fd_;
  Pace pace_;
  bool stall_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string got_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace vtest
