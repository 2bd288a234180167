// SPDX-License-Identifier: MIT
// Starting and reaping child processes: the program under test, or a peer
// such as sx that plays the far end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fd_io.h"

namespace vtest {

// What a child is started with.
struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the path of the program
  std::vector<std::string> env;   // "NAME=value", set over the inherited environment
  std::string workdir;            // empty: the test's own
  int in = -1;                    // descriptors to become 0, 1 and 2
  int out = -1;                   // (-1: /dev/null)
  int err = -1;
  int controllingTty = -1;  // when >= 0: a terminal slave that becomes
                            // the child's controlling terminal (new session)
  int closed = -1;          // when 0, 1 or 2: that descriptor is left closed
};

// Forks and executes.  Every other descriptor of the test is closed in the
// child, signal dispositions and the signal mask are reset.  Returns the
// child's pid, or -1 when the fork failed (a failure is recorded).  When the
// exec itself fails the child ends with code 127.
pid_t SpawnChild(const ChildLaunch& child);

// How a child ended.
struct ChildEnd {
  bool exited = false;  // ended by itself through exit: code is valid
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
};

// Waits for the child to end.  On time-out the child is killed with SIGKILL
// and reaped, and nullopt is returned (no failure is recorded here).
std::optional<ChildEnd> WaitChild(pid_t pid, Ms timeout);

}  // namespace vtest
