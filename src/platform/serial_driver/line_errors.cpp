#include "platform/serial_driver/line_errors.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstdint>

#include "platform/serial_driver/net_relay.h"

namespace platform {
namespace {

// The line errors counted so far; false when there is no count to read
// (a device without the counters, a port that is lost).
bool ReadLineErrors(SerialPort& port, std::uint64_t* count) {
  NetConnection* const net = port.net.load(std::memory_order_acquire);
  if (net != nullptr) {
    *count = net->lineErrors.load(std::memory_order_relaxed);
    return true;
  }
  serial_icounter_struct c{};
  // A device without the counters (a pseudo-terminal: ENOTTY or EINVAL)
  // has no line errors to report.
  if (ioctl(port.fd.load(std::memory_order_relaxed), TIOCGICOUNT, &c) != 0) return false;
  *count = static_cast<std::uint64_t>(static_cast<unsigned>(c.frame)) + static_cast<unsigned>(c.overrun) +
           static_cast<unsigned>(c.parity) + static_cast<unsigned>(c.brk) + static_cast<unsigned>(c.buf_overrun);
  return true;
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
