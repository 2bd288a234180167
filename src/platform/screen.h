// Teletype output to the screen (standard output).
#pragma once

#include "platform/os2types.h"

// Writes the bytes to the screen unchanged (a lone LF moves down without
// returning to the margin) and returns once they are all written.
USHORT VioWrtTTY(const char* pch, USHORT cb, HVIO hvio);
