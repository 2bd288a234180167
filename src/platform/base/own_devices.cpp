// SPDX-License-Identifier: MIT
#include "platform/base/own_devices.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/handles.h"

namespace platform {
namespace {

// /dev/tty: the controlling terminal, whichever it is.
constexpr unsigned kTtyMajor = 5;

// Whether descriptor fd is open on the character device rdev.
bool OnDevice(int fd, dev_t rdev) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

// The console's descriptors count only when they are terminals: a keyboard
// that is standard input from /dev/null does not make /dev/null the console.
bool IsConsole(int fd, dev_t rdev) { return isatty(fd) == 1 && OnDevice(fd, rdev); }

}  // namespace

USHORT OwnDeviceRefusal(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return 0;
  if (st.st_rdev == makedev(kTtyMajor, 0) || IsConsole(KeyboardFd(), st.st_rdev) || IsConsole(ScreenFd(), st.st_rdev)) {
    return ERROR_ACCESS_DENIED;
  }
  for (std::size_t slot = 0; slot < kHandleSlots; ++slot) {
    const auto ref = HandleLookup(static_cast<HFILE>(kFirstHandle + slot));
    if (ref && ref->kind == HandleKind::Serial && OnDevice(ref->fd, st.st_rdev)) return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

}  // namespace platform
