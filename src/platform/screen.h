// Teletype output to the screen: the user's terminal (standard output when
// it is a terminal, else the controlling terminal, else standard output as
// it is; see console_mode.h).
#pragma once

#include "platform/os2types.h"

// Writes the bytes to the screen unchanged (a lone LF moves down without
// returning to the margin) and returns once they are all written.
USHORT VioWrtTTY(const char* pch, USHORT cb, HVIO hvio);
