// SPDX-License-Identifier: MIT
#include "shared/console_input.h"

#include <cstring>

USHORT PromptLine(const char* prompt, char* buffer, USHORT maxLength) {
  VioWrtTTY("\r\n\n", 3, 0);
  VioWrtTTY(prompt, static_cast<USHORT>(std::strlen(prompt)), 0);
  STRINGINBUF length{maxLength, 0};
  KbdStringIn(buffer, &length, IO_WAIT, 0);  // result not examined: cchIn stays 0 on failure
  VioWrtTTY("\r", 1, 0);
  buffer[length.cchIn <= maxLength ? length.cchIn : maxLength] = '\0';
  return 0;
}

USHORT EscapePressed() {
  for (;;) {
    KBDKEYINFO key{};
    if (KbdCharIn(&key, IO_NOWAIT, 0) != 0) return 0;
    if ((key.fbStatus & (KBDTRF_FINAL_CHAR_IN | KBDTRF_INTERIM_CHAR_IN)) == 0) return 0;
    if ((key.fbStatus & KBDTRF_FINAL_CHAR_IN) == 0) continue;
    // Any other key is dropped; so is a terminal report, whose Esc comes
    // with scan code 0 (the Esc key has 01h).
    if (key.chChar != 0x1B || key.chScan == 0) continue;
    KbdFlushBuffer(0);
    return 1;
  }
}
