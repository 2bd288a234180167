// SPDX-License-Identifier: MIT
#include "platform/serial_driver/device_kinds.h"

#include <array>
#include <cstring>

#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/rfc2217_kind.h"
#include "platform/serial_driver/socket_kind.h"

namespace platform {
namespace {

// The kinds that open themselves, by the scheme their paths begin with.
struct PathKind {
  const char* scheme;
  const DeviceOps* ops;
};

const std::array<PathKind, 3> kPathKinds{{
    {kNetworkPortScheme, &kRfc2217Ops},
    {kSocketPortScheme, &kTcpSocketOps},
    {kUnixPortScheme, &kUnixSocketOps},
}};

}  // namespace

const DeviceOps* KindOpeningPath(const char* path) {
  for (const PathKind& k : kPathKinds) {
    if (std::strncmp(path, k.scheme, std::strlen(k.scheme)) == 0) return k.ops;
  }
  return nullptr;
}

}  // namespace platform
