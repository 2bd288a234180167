// SPDX-License-Identifier: MIT
#include "platform/serial_driver/line_errors.h"

#include <cstdint>

namespace platform {
namespace {

// The line errors counted so far; false when there is no count to read
// (a device without the counters, a port that is lost).
bool ReadLineErrors(SerialPort& port, std::uint64_t* count) {
  return OpsOf(port).lineErrors(DeviceOf(port, port.fd.load(std::memory_order_relaxed)), count);
}

}  // namespace

void StartLineErrorCount(SerialPort& port) {
  std::uint64_t count = 0;
  port.lineErrorsSeen.store(ReadLineErrors(port, &count) ? count : 0, std::memory_order_relaxed);
}

bool LineErrorSinceLastAsked(SerialPort& port) {
  std::uint64_t count = 0;
  if (!ReadLineErrors(port, &count)) return false;
  return port.lineErrorsSeen.exchange(count, std::memory_order_relaxed) != count;
}

}  // namespace platform
