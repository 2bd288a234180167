// SPDX-License-Identifier: MIT
// Starting and ending lrzsz's sx on a pty pair of its own (xmodem_sx.h).
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/xmodem_sx.h"

namespace vtest {

bool StartSx(const std::string& file, SxSender* sx) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios tio{};
  bool ok = fcntl(master, F_SETFD, FD_CLOEXEC) == 0 && tcgetattr(slave, &tio) == 0;
  if (ok) {
    cfmakeraw(&tio);
    ok = tcsetattr(slave, TCSANOW, &tio) == 0;
  }
  pid_t pid = -1;
  if (ok) {
    vtest::ChildLaunch child;
    child.argv = {kSxPath, "-q", file};
    child.in = slave;
    child.out = slave;
    child.controllingTty = slave;
    pid = vtest::SpawnChild(child);
  }
  close(slave);  // sx holds the only copy now, so its end reads as a hang-up
  if (pid < 0) {
    close(master);
    return false;
  }
  sx->pid = pid;
  sx->master = master;
  return true;
}

std::optional<int> FinishSx(SxSender* sx, Ms timeout) {
  std::optional<int> code;
  if (sx->pid > 0) {
    const std::optional<vtest::ChildEnd> end = vtest::WaitChild(sx->pid, timeout);
    if (end && end->exited) code = end->code;
    sx->pid = -1;
  }
  return code;
}

SxSender::~SxSender() {
  (void)FinishSx(this, Ms(0));
  CloseSx(this);
}

void CloseSx(SxSender* sx) {
  if (sx->master >= 0) close(sx->master);  // a pty master's close cannot fail in a way that matters
  sx->master = -1;
}

}  // namespace vtest
