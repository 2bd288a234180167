// SPDX-License-Identifier: MIT
#include "platform/files/standard_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"

USHORT DosGuardStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;  // open (or not ours to judge)
    // open() gives the lowest free number, which is this one: every lower
    // descriptor is open by now.  Read-write, so that either use fits.
    const int got = open("/dev/null", O_RDWR | O_NOCTTY);
    if (got < 0) return ERROR_OPEN_FAILED;
    if (got != fd) {
      (void)close(got);  // cannot happen (see above); nothing to undo beyond it
      return ERROR_OPEN_FAILED;
    }
  }
  return 0;
}
