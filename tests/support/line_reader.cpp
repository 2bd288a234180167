#include "support/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vtest {

LineReader::LineReader(int fd, Pace pace) : fd_(fd), pace_(pace) {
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

bool LineReader::WaitForCount(std::size_t n, Ms timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n || ended_; }) && got_.size() >= n;
}

std::optional<std::string> LineReader::WaitForByte(char c, std::size_t from, Ms timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return got_.find(c, from) != std::string::npos || ended_; });
  const std::size_t at = got_.find(c, from);
  if (at == std::string::npos) return std::nullopt;
  return got_.substr(0, at);
}

void LineReader::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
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
    if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
  }
}

}  // namespace vtest
