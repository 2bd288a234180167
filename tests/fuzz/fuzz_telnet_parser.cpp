// SPDX-License-Identifier: MIT
// Fuzz target: the telnet parser and negotiation on whatever a server may
// send, split anywhere.  Data out never exceeds what came in; every call
// consumes at least one byte; the answers stay within their buffers; a
// server's answer is read without reaching past its subnegotiation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/serial_driver/telnet_protocol.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets where the input is split into reads.
  const std::size_t step = 1 + data[0] % 64;
  const BYTE* in = data + 1;
  const std::size_t n = size - 1;
  TelnetParser parser;
  TelnetOptions options;
  BYTE greeting[32];
  (void)TelnetGreeting(options, greeting);
  std::vector<BYTE> out(step);
  for (std::size_t at = 0; at < n; at += step) {
    const std::size_t end = at + step < n ? at + step : n;
    std::size_t pos = at;
    while (pos < end) {
      std::size_t len = 0;
      TelnetEvent e;
      const std::size_t used = TelnetParse(parser, in + pos, end - pos, TelnetBinaryIn(options), out.data(), &len, &e);
      if (used == 0 || used > end - pos || len > used) std::abort();
      pos += used;
      if (e.length > e.data.size()) std::abort();
      if (e.kind == TelnetEventKind::Subnegotiation) {
        ComPortAnswer a;
        (void)ReadComPortAnswer(e, &a);
      } else if (e.kind != TelnetEventKind::None) {
        BYTE answer[3];
        if (TelnetAnswer(options, e.kind, e.option, answer) > 3) std::abort();
      }
    }
  }
  // Data escaped back never grows past twice its size.
  std::vector<BYTE> escaped(2 * n + 1);
  if (TelnetEscape(in, n, TelnetBinaryOut(options), escaped.data()) > 2 * n) std::abort();
  return 0;
}
