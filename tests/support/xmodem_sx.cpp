// Starting and ending lrzsz's sx on a pty pair of its own (support_xmodem/sx_sender.h).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support_xmodem/sx_sender.h"

bool StartSx(const std::string& file, SxSender* sx) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios tio{};
  if (tcgetattr(slave, &tio) != 0) {
    close(master);
    close(slave);
    return false;
  }
  cfmakeraw(&tio);
  if (tcsetattr(slave, TCSANOW, &tio) != 0) {
    close(master);
    close(slave);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(master);
    close(slave);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setsid();
    const int devnull = open("/dev/null", O_WRONLY);
    if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || devnull < 0 || dup2(devnull, 2) < 0) _exit(126);
    close(master);
    close(slave);
    close(devnull);
    execl(SxPath, "sx", "-q", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);  // sx holds the only copy now, so its end shows as a hang-up
  sx->pid = pid;
  sx->master = master;
  return true;
}

std::optional<int> FinishSx(SxSender* sx, int timeoutMs) {
  std::optional<int> status;
  if (sx->pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int ws = 0;
    pid_t r = 0;
    while ((r = waitpid(sx->pid, &ws, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (r == 0) {
      kill(sx->pid, SIGKILL);  // our own child; it cannot refuse
      waitpid(sx->pid, &ws, 0);
    } else if (r == sx->pid && WIFEXITED(ws)) {
      status = WEXITSTATUS(ws);
    }
    sx->pid = -1;
  }
  if (sx->master >= 0) close(sx->master);
  sx->master = -1;
  return status;
}
