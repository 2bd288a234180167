// SPDX-License-Identifier: MIT
// The thread that reads the keyboard, sends keys to the port and carries out
// the command keys.
#pragma once

// Thread entry; never returns.
void ComTransmitThread();
