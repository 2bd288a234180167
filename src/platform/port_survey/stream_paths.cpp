// SPDX-License-Identifier: MIT
#include "platform/port_survey/stream_paths.h"

#include <cstdio>
#include <cstring>

#include "platform/serial_driver/device_names.h"

namespace platform {
namespace {

bool HasScheme(const char* path, const char* scheme) { return std::strncmp(path, scheme, std::strlen(scheme)) == 0; }

}  // namespace

StreamKind StreamKindOf(const char* path) {
  if (IsNetworkPortPath(path)) return StreamKind::Rfc2217;
  if (HasScheme(path, kRawTcpScheme)) return StreamKind::RawTcp;
  if (HasScheme(path, kUnixSocketScheme)) return StreamKind::UnixSocket;
  return StreamKind::None;
}

bool SplitTcpStreamPath(const char* path, char* host, std::size_t hostSize, unsigned* port) {
  if (IsNetworkPortPath(path)) return SplitNetworkPortPath(path, host, hostSize, port);
  if (!HasScheme(path, kRawTcpScheme)) return false;
  // The same HOST:PORT rules: read as the rfc2217:// form of the address.
  char asRfc2217[512];
  const int n =
      std::snprintf(asRfc2217, sizeof asRfc2217, "%s%s", kNetworkPortScheme, path + std::strlen(kRawTcpScheme));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof asRfc2217) return false;
  return SplitNetworkPortPath(asRfc2217, host, hostSize, port);
}

const char* UnixSocketPathOf(const char* path) {
  if (!HasScheme(path, kUnixSocketScheme)) return nullptr;
  const char* socketPath = path + std::strlen(kUnixSocketScheme);
  const std::size_t n = std::strlen(socketPath);
  return n == 0 || n > kUnixPathMax ? nullptr : socketPath;
}

}  // namespace platform
