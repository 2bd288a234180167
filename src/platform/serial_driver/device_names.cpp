// SPDX-License-Identifier: MIT
#include "platform/serial_driver/device_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Two later bounds rest on this limit: the size of the variable buffer in FromEnvironment, and the
// five digits that can follow COM in FromComNumber.
constexpr std::size_t kMaxDeviceName = 8;

// Copies text into out; false when it does not fit.
bool CopyOut(const char* text, char* out, std::size_t outSize) {
  // snprintf returns the length the whole text needs, without the terminator, so a result equal to
  // outSize already means a cut: 8 characters into 8 bytes return 8 and are refused.
  const int n = std::snprintf(out, outSize, "%s", text);
  return n >= 0 && static_cast<std::size_t>(n) < outSize;
}

// The rules report through found whether they apply; the result counts only when it is true. A
// value too long for out still sets it, so the caller stops with TooLong instead of trying the
// next rule.
NameResolution FromEnvironment(const char* name, char* out, std::size_t outSize, bool* found) {
  char var[sizeof("VELTRAX_") + kMaxDeviceName];
  std::snprintf(var, sizeof var, "VELTRAX_%s", name);  // fits: the name is at most 8 characters
  const char* value = std::getenv(var);
  *found = value != nullptr && value[0] != '\0';
  if (!*found) return NameResolution::AsTyped;
  return CopyOut(value, out, outSize) ? NameResolution::Device : NameResolution::TooLong;
}

NameResolution FromComNumber(const char* name, char* out, std::size_t outSize, bool* found) {
  *found = false;
  if (std::strncmp(name, "COM", 3) != 0) return NameResolution::AsTyped;
  const char* digits = name + 3;
  // Refuses COM alone, COM0 and COM01, and keeps n at 1 or more, so n - 1 below cannot wrap.
  if (digits[0] < '1' || digits[0] > '9') return NameResolution::AsTyped;
  unsigned long n = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return NameResolution::AsTyped;
    n = n * 10 + static_cast<unsigned long>(*p - '0');  // at most 5 digits: no overflow
  }
  *found = true;
  // COM10 becomes /dev/ttyS9. Whether that device exists is not checked here, unlike in the TTY
  // rule.
  const int len = std::snprintf(out, outSize, "/dev/ttyS%lu", n - 1);
  return len >= 0 && static_cast<std::size_t>(len) < outSize ? NameResolution::Device : NameResolution::TooLong;
}

// Directory entries come in no fixed order, so the scan goes through to the end and keeps the
// smallest matching name.
NameResolution FromTtyDevices(const char* name, const char* devDir, char* out, std::size_t outSize, bool* found) {
  *found = false;
  if (std::strncmp(name, "TTY", 3) != 0) return NameResolution::AsTyped;
  DIR* dir = opendir(devDir);
  if (dir == nullptr) return NameResolution::AsTyped;  // no device directory: no device either
  char best[256] = "";
  char path[4096];
  for (;;) {
    const dirent* entry = readdir(dir);  // nullptr at the end and on error alike: stop either way
    if (entry == nullptr) break;
    if (std::strncmp(entry->d_name, "tty", 3) != 0) continue;
    if (strcasecmp(entry->d_name, name) != 0) continue;
    // Byte order puts ttyS0 before ttys0, as 'S' is 0x53 and 's' is 0x73.
    if (best[0] != '\0' && std::strcmp(entry->d_name, best) >= 0) continue;
    const int n = std::snprintf(path, sizeof path, "%s/%s", devDir, entry->d_name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a character device counts as one.
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;  // vanished, or not a device
    // Set only after every check has passed, so a candidate that fails leaves the earlier match
    // standing.
    std::snprintf(best, sizeof best, "%s", entry->d_name);
  }
  closedir(dir);  // a failure to close a directory stream changes nothing here
  if (best[0] == '\0') return NameResolution::AsTyped;
  *found = true;
  const int n = std::snprintf(out, outSize, "%s/%s", devDir, best);
  return n >= 0 && static_cast<std::size_t>(n) < outSize ? NameResolution::Device : NameResolution::TooLong;
}

}  // namespace

bool IsDeviceNameShape(const char* name) {
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > kMaxDeviceName) return false;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

NameResolution ResolveDeviceName(const char* name, const char* devDir, char* out, std::size_t outSize) {
  if (IsDeviceNameShape(name)) {
    bool found = false;
    NameResolution r = FromEnvironment(name, out, outSize, &found);
    if (found) return r;
    r = FromComNumber(name, out, outSize, &found);
    if (found) return r;
    r = FromTtyDevices(name, devDir, out, outSize, &found);
    if (found) return r;
    // An outSize of 0 leaves no room even for the terminator.
    if (outSize > 0) out[0] = '\0';
    return NameResolution::NoDevice;
  }
  return CopyOut(name, out, outSize) ? NameResolution::AsTyped : NameResolution::TooLong;
}

bool IsNetworkPortPath(const char* path) {
  return std::strncmp(path, kNetworkPortScheme, std::strlen(kNetworkPortScheme)) == 0;
}

bool SplitNetworkPortPath(const char* path, char* host, std::size_t hostSize, unsigned* port) {
  return SplitHostPortPath(path, kNetworkPortScheme, host, hostSize, port);
}

// Host and port are written only after the whole path has passed, so on false both keep their old
// contents.
bool SplitHostPortPath(const char* path, const char* scheme, char* host, std::size_t hostSize, unsigned* port) {
  if (std::strncmp(path, scheme, std::strlen(scheme)) != 0) return false;
  const char* p = path + std::strlen(scheme);
  const char* hostStart = p;
  const char* hostEnd = nullptr;
  if (*p == '[') {
    hostStart = p + 1;
    hostEnd = std::strchr(hostStart, ']');
    if (hostEnd == nullptr || hostEnd[1] != ':') return false;
    // Brackets are for an IPv6 address (RFC 3986), which has colons; a name
    // or an IPv4 address in them is not well formed.
    if (std::memchr(hostStart, ':', static_cast<std::size_t>(hostEnd - hostStart)) == nullptr) return false;
    p = hostEnd + 2;
  } else {
    hostEnd = std::strrchr(p, ':');
    // The last colon must also be the first, so a bare IPv6 address such as ::1:80 is refused: its
    // port could not be told from the address.
    if (hostEnd == nullptr || std::memchr(p, ':', static_cast<std::size_t>(hostEnd - p)) != nullptr) return false;
    p = hostEnd + 1;
  }
  const std::size_t hostLen = static_cast<std::size_t>(hostEnd - hostStart);
  // A length equal to hostSize would leave no byte for the terminator.
  if (hostLen == 0 || hostLen >= hostSize) return false;
  unsigned long n = 0;
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    // Tested after each digit, so n stays small however long the digit string is. Leading zeros
    // pass: 0080 gives 80.
    if (n > 65535) return false;
  }
  if (n == 0) return false;
  std::memcpy(host, hostStart, hostLen);
  host[hostLen] = '\0';
  *port = static_cast<unsigned>(n);
  return true;
}

}  // namespace platform
