// SPDX-License-Identifier: MIT
// Puts the freshly opened port (ComHandle) into the state the terminal runs in.
#pragma once

#include "platform/platform.h"

// Sets the bit rate, the character format (parity letter N, O, E, M or S;
// 5-8 data bits; 1 or 2 stop bits), raises DTR and RTS and sets the device
// control block, in that order, stopping at the first request that fails.
// Returns 0 when all four succeeded, else 1 after its own message.
USHORT ConfigurePort(USHORT bitRate, USHORT parity, USHORT dataBits, USHORT stopBits);
