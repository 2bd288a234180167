// SPDX-License-Identifier: MIT
// XModem (checksum) receive of one file from the port.
#pragma once

#include "platform/platform.h"

// Receives into fileName, used as typed.  The caller holds TerminalSem.
// Returns 0 when the sender's EOT was received and acknowledged, else 1.
USHORT XModemReceive(const char* fileName);
