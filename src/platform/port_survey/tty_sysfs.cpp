// SPDX-License-Identifier: MIT
#include "platform/port_survey/tty_sysfs.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Copies the last component of a link's target into out.
bool LinkBaseName(const char* link, char* out, std::size_t outSize) {
  char target[512];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;  // no such link (ENOENT), or unreadable: nothing to say
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const int w = std::snprintf(out, outSize, "%s", slash != nullptr ? slash + 1 : target);
  return w > 0 && static_cast<std::size_t>(w) < outSize;
}

// One line of /proc/tty/drivers: "name node major minors type", where
// minors is one number or a range "first-last".
bool LineCovers(const char* line, dev_t device, char* driver, std::size_t driverSize) {
  char name[64];
  unsigned maj = 0;
  char minors[32];
  if (std::sscanf(line, "%63s %*s %u %31s", name, &maj, minors) != 3) return false;
  unsigned first = 0;
  unsigned last = 0;
  const int got = std::sscanf(minors, "%u-%u", &first, &last);
  if (got < 1) return false;
  if (got == 1) last = first;
  if (major(device) != maj || minor(device) < first || minor(device) > last) return false;
  std::snprintf(driver, driverSize, "%s", name);  // a longer name is cut: it only labels
  return true;
}

}  // namespace

bool IsTerminalDevice(dev_t device, char* driver, std::size_t driverSize) {
  driver[0] = '\0';
  FILE* f = std::fopen("/proc/tty/drivers", "re");
  if (f == nullptr) return true;  // nothing to tell by: taken at its word
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) found = LineCovers(line, device, driver, driverSize);
  std::fclose(f);  // read only: a failed close loses nothing
  return found;
}

bool HardwareDriverOf(dev_t device, char* driver, std::size_t driverSize) {
  // The tty's device, then its parents: the serial core puts devices of its
  // own ("port", "ctrl" on the serial-base bus) between the tty and the
  // hardware, whose driver is the one a user knows.
  char path[256];
  const int n = std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device", major(device), minor(device));
  if (n <= 0) return false;
  std::size_t length = static_cast<std::size_t>(n);
  for (int depth = 0; depth < 4 && length + 16 < sizeof path; ++depth) {
    char link[272];
    std::snprintf(link, sizeof link, "%s/driver", path);  // fits: path leaves room for it
    char bus[512];
    const ssize_t b = readlink(link, bus, sizeof bus - 1);
    if (b > 0) {
      bus[b] = '\0';
      if (std::strstr(bus, "/serial-base/") == nullptr) return LinkBaseName(link, driver, driverSize);
    }
    std::memcpy(path + length, "/..", 4);
    length += 3;
  }
  return false;
}

bool HasNoUart(dev_t device) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/type", major(device), minor(device));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;  // no port type: not a serial-core port
  int type = -1;
  const bool read = std::fscanf(f, "%d", &type) == 1;
  std::fclose(f);  // read only
  return read && type == 0;
}

}  // namespace platform
