// SPDX-License-Identifier: MIT
#include "support/far_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace vtest {

// dir_ is declared before link_, so the directory exists when the link's path is formed.
FarEnd::FarEnd(LineStart start) : start_(start), link_(dir_.Path("port")) { Open(); }

FarEnd::~FarEnd() { CloseBothEnds(); }

namespace {

// Writes the backlog byte into the slave until it takes no more.  The
// kernel moves what was written on to the master's side in the background,
// which frees room again a moment after a write was refused: the line is
// full only once it has taken nothing for a few such moments.
void FillLine(int slave) {
  const int flags = fcntl(slave, F_GETFL);
  if (flags < 0 || fcntl(slave, F_SETFL, flags | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "cannot make the slave non-blocking";
    return;
  }
  // A write too big for the room left is refused whole: smaller ones
  // follow, down to a byte.
  const std::string chunk(4096, FarEnd::kBacklogByte);
  for (int quiet = 0; quiet < 5;) {
    bool took = false;
    for (std::size_t size = chunk.size(); size > 0; size /= 4) {
      while (write(slave, chunk.data(), size) > 0) took = true;
      if (errno != EAGAIN) {
        ADD_FAILURE() << "filling the line failed: errno " << errno;
        quiet = 5;
        break;
      }
    }
    quiet = took ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fcntl(slave, F_SETFL, flags) != 0) ADD_FAILURE() << "cannot make the slave blocking again";
}

}  // namespace

void FarEnd::Open(Backlog backlog) {
  std::array<char, 128> name{};
  if (openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  // The test's own descriptors must not leak into the program it starts.
  if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave_, F_SETFD, FD_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot mark the pair close-on-exec";
  }
  device_ = name.data();
  termios line{};
  if (tcgetattr(slave_, &line) != 0) {
    ADD_FAILURE() << "tcgetattr on the new slave failed";
  }
  if (start_ == LineStart::Raw) {
    cfmakeraw(&line);
  } else {
    line.c_iflag |= ICRNL | IXON;
    line.c_oflag |= OPOST | ONLCR;
    line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  }
  if (tcsetattr(slave_, TCSANOW, &line) != 0) {
    ADD_FAILURE() << "tcsetattr on the new slave failed";
  }
  if (backlog == Backlog::Full) FillLine(slave_);
  // Replace the link in one step: a new link beside it, renamed over it.
  std::string fresh = link_ + ".new";
  unlink(fresh.c_str());  // may not exist; the symlink call below reports real trouble
  if (symlink(device_.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link_.c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << link_ << " to " << device_;
  }
}

std::string FarEnd::EnvFor(std::string_view name) const { return "VELTRAX_" + std::string(name) + "=" + link_; }

bool FarEnd::Exclusive() const {
  int exclusive = 0;
  if (ioctl(slave_, TIOCGEXCL, &exclusive) != 0) ADD_FAILURE() << "TIOCGEXCL on the line failed";
  return exclusive != 0;
}

termios FarEnd::Line() const {
  termios t{};
  // After CloseBothEnds() neither descriptor is valid: a failure is recorded and zeroed settings
  // are returned.
  if (tcgetattr(slave_ >= 0 ? slave_ : master_, &t) != 0) {
    ADD_FAILURE() << "tcgetattr on the line failed";
  }
  return t;
}

void FarEnd::CloseMasterOnly() {
  if (master_ >= 0) close(master_);  // as below: cannot fail in a way that matters here
  master_ = -1;
}

void FarEnd::CloseBothEnds() {
  // close() of a pty descriptor cannot fail in a way that matters here.
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  // Keeps a later call, the destructor's included, from closing a number since given to another
  // file.
  slave_ = -1;
  master_ = -1;
}

void FarEnd::Reopen(Backlog backlog) {
  CloseBothEnds();
  Open(backlog);
}

int BitRateOf(speed_t code) {
  struct Rate {
    speed_t code;
    int bps;
  };
  static constexpr std::array<Rate, 14> kRates{{{B50, 50},
                                                {B110, 110},
                                                {B300, 300},
                                                {B600, 600},
                                                {B1200, 1200},
                                                {B2400, 2400},
                                                {B4800, 4800},
                                                {B9600, 9600},
                                                {B19200, 19200},
                                                {B38400, 38400},
                                                {B57600, 57600},
                                                {B115200, 115200},
                                                {B230400, 230400},
                                                {B0, 0}}};
  // On Linux a speed code is not the rate itself, so it is looked up. B0 and an unknown code both
  // give 0.
  for (const Rate& r : kRates) {
    if (r.code == code) return r.bps;
  }
  return 0;
}

}  // namespace vtest
