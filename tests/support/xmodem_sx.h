// SPDX-License-Identifier: MIT
// The real XModem sender, lrzsz's sx, run on a pseudo-terminal pair of its
// own.  sx puts its line into a mode of its own, so it never runs on the
// port's far end directly: a relay (xmodem_relay.h) joins the pair's master to it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/fd_io.h"

namespace vtest {

inline constexpr const char* kSxPath = "/usr/bin/sx";

struct SxSender {
  pid_t pid = -1;
  int master = -1;  // the far end of sx's line; the relay reads and writes it

  SxSender() = default;
  SxSender(const SxSender&) = delete;
  SxSender& operator=(const SxSender&) = delete;
  ~SxSender();  // kills and reaps a sx still running, closes the master
};

// Starts `sx -q file` in a new session whose controlling terminal is the
// slave of a new pty pair (raw from the start, so nothing is echoed before
// sx sets its own mode), standard error to /dev/null.  Returns false when
// it could not.
bool StartSx(const std::string& file, SxSender* sx);

// Waits up to timeout for sx to end.  Gives its exit code; nothing when it
// did not end by itself in time (it is then killed) or was ended by a
// signal.  The master stays open: sx's last answer may still be on its way
// through a relay, which is to be stopped only after this.
std::optional<int> FinishSx(SxSender* sx, Ms timeout);

// Closes the master once nothing uses it any more.
void CloseSx(SxSender* sx);

}  // namespace vtest
