// SPDX-License-Identifier: MIT
#include "support/line_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace vtest {

// Collects what comes down the line on a thread of its own, while the test waits on the growing
// buffer or changes the pace. Run appends each burst to got_ and signals changed_; mu_ guards the
// buffer, the pace and the stop and end flags. The thread starts in the constructor's body, once
// every member is set up.
LineReader::LineReader(int fd, Pace pace, Reading reading)
    : fd_(fd), pace_(pace), stall_(reading == Reading::StallUntilFull) {
  thread_ = std::thread([this] { Run(); });
}

void LineReader::SetPace(Pace pace) {
  std::lock_guard<std::mutex> lock(mu_);
  pace_ = pace;
}

std::size_t LineReader::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return got_.size();
}

std::string LineReader::Got() {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

bool LineReader::WaitForCount(std::size_t n, Ms timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The end of the line also ends the wait, so the count is checked again: 10 bytes and then a
  // hang-up give false for n = 20 without waiting out the time-out.
  return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n || ended_; }) && got_.size() >= n;
}

std::optional<std::string> LineReader::WaitForByte(char c, std::size_t from, Ms timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return got_.find(c, from) != std::string::npos || ended_; });
  const std::size_t at = got_.find(c, from);
  if (at == std::string::npos) return std::nullopt;
  // The search starts at `from` but the result at 0: "ab>cd>" with '>' from 3 gives "ab>cd".
  return got_.substr(0, at);
}

void LineReader::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // Joined with mu_ released, because Run needs it to see stop_.
  if (thread_.joinable()) thread_.join();
}

void LineReader::Run() {
  std::vector<char> buf;
  for (;;) {
    Pace pace{};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      pace = pace_;
    }
    buf.resize(pace.burst);
    pollfd p{fd_, POLLIN, 0};
    // Bounded, so that a quiet line still lets the loop see stop_ within about 50 ms.
    const int r = poll(&p, 1, 50);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    const ssize_t n = r > 0 ? read(fd_, buf.data(), buf.size()) : -1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {  // the line is gone: nothing more will come
        ended_ = true;
        changed_.notify_all();
        return;
      }
      got_.append(buf.data(), static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    if (stall_) {
      stall_ = false;
      StallUntilFull();
    }
    // At AtBitRate(2400) this makes at most 24 bytes, then 100 ms of rest.
    if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
  }
}

// The line is full once more has come than the far end's own terminal
// buffer holds (the rest backs up behind it); the write that finds no room
// then gives up after the port's write time-out.
void LineReader::StallUntilFull() {
  constexpr int kTerminalBuffer = 4095;
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  int waiting = 0;
  // FIONREAD counts the waiting bytes without taking them.
  while (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting < kTerminalBuffer && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(Ms(10));
  }
  std::this_thread::sleep_for(Ms(1500));
}

}  // namespace vtest
