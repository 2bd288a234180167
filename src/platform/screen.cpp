// Teletype output: bytes to the console's screen, unchanged.
#include "platform/screen.h"

#include "platform/console_mode.h"
#include "platform/files.h"
#include "platform/io.h"

USHORT VioWrtTTY(const char* pch, USHORT cb, HVIO hvio) {
  if (hvio != 0 || (pch == nullptr && cb != 0)) return ERROR_INVALID_PARAMETER;
  if (cb == 0) return 0;
  return platform::WriteAll(platform::ScreenFd(), pch, cb) ? 0 : ERROR_WRITE_FAULT;
}
