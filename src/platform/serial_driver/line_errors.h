// SPDX-License-Identifier: MIT
// The line-error bit of the query COM status request (COM_STATUS_LINE_ERROR):
// whether a break, a framing, parity or overrun error came in on the line
// since the port was opened, came back, or was last asked.  Internal to the
// platform layer.
//
// A terminal device counts its line errors itself (TIOCGICOUNT, which a
// real UART's driver keeps; a pseudo-terminal or a device without the
// counters never reports one).  A port on a device server counts the
// server's line-state notifications that carry one of those errors
// (rfc2217_kind.h).  The port record keeps the count it last
// saw; the bit is set when the count has moved since.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/serial_driver/serial_port.h"

namespace platform {

// Takes the current count as seen: errors before now are not reported.
// Called when the port is opened and when it comes back.
void StartLineErrorCount(SerialPort& port);

// Whether the count moved since it was last seen; the count is then seen.
bool LineErrorSinceLastAsked(SerialPort& port);

}  // namespace platform
