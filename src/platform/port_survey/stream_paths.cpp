// SPDX-License-Identifier: MIT
#include "platform/port_survey/stream_paths.h"

#include <cstring>

#include "platform/serial_driver/device_names.h"

namespace platform {
namespace {

// Sorts port paths by their scheme prefix and picks out where a stream path leads. The kind does
// not vouch for the rest of the path: a bare "unix:" is still UnixSocket, and UnixSocketPathOf is
// what turns it down.
bool HasScheme(const char* path, const char* scheme) { return std::strncmp(path, scheme, std::strlen(scheme)) == 0; }

}  // namespace

StreamKind StreamKindOf(const char* path) {
  if (IsNetworkPortPath(path)) return StreamKind::Rfc2217;
  if (HasScheme(path, kSocketPortScheme)) return StreamKind::RawTcp;
  if (HasScheme(path, kUnixPortScheme)) return StreamKind::UnixSocket;
  return StreamKind::None;
}

bool SplitTcpStreamPath(const char* path, char* host, std::size_t hostSize, unsigned* port) {
  return SplitNetworkPortPath(path, host, hostSize, port) ||
         SplitHostPortPath(path, kSocketPortScheme, host, hostSize, port);
}

const char* UnixSocketPathOf(const char* path) {
  if (!HasScheme(path, kUnixPortScheme)) return nullptr;
  const char* socketPath = path + std::strlen(kUnixPortScheme);
  const std::size_t n = std::strlen(socketPath);
  // The result points into path, so it is valid only as long as path is; 107 characters pass, 108
  // give nullptr.
  return n == 0 || n > kUnixPathMax ? nullptr : socketPath;
}

}  // namespace platform
