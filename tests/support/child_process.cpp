// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace vtest {

namespace {

// The environment: the test's own, with the entries given replacing any of
// the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const ChildLaunch& child, char** argv, char** envp) {
  if (child.controllingTty >= 0) {
    if (setsid() < 0 || ioctl(child.controllingTty, TIOCSCTTY, 0) != 0) _exit(126);
  }
  int devnull = open("/dev/null", O_RDWR);
  int fds[3] = {child.in, child.out, child.err};
  // Lift the wanted descriptors above 2 first so that dup2 cannot clobber
  // one with another.
  for (int& fd : fds) {
    if (fd < 0) fd = devnull;
    if (fd >= 0 && fd <= 2) fd = fcntl(fd, F_DUPFD, 10);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0 || dup2(fds[i], i) != i) _exit(126);
  }
  close_range(3, ~0U, 0);  // on failure the descriptors are close-on-exec anyway
  if (child.closed >= 0 && child.closed <= 2) close(child.closed);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // SIGKILL/SIGSTOP refuse; harmless
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!child.workdir.empty() && chdir(child.workdir.c_str()) != 0) _exit(126);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

pid_t SpawnChild(const ChildLaunch& child) {
  // A far end that has gone must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = child.argv;
  std::vector<std::string> env = ChildEnvironment(child.env);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) ExecChild(child, argv.data(), envp.data());
  return pid;
}

std::optional<ChildEnd> WaitChild(pid_t pid, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::nullopt;  // not our child (already reaped)
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);  // it may have ended just now; the wait below reaps it either way
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(Ms(10));
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace vtest
