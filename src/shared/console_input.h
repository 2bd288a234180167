// SPDX-License-Identifier: MIT
// The console operations the commands share.
#pragma once

#include "platform/platform.h"

// Starts a fresh line ("\r\n\n"), shows the prompt and reads one edited line
// of at most maxLength characters into buffer (room for maxLength + 1),
// NUL-terminated.  The caller holds TerminalSem.  Always returns 0.
USHORT PromptLine(const char* prompt, char* buffer, USHORT maxLength);

// Never waits.  Consumes the keys that are waiting; returns 1 when one of
// them was Esc (the keys typed after it are flushed), else 0.
USHORT EscapePressed();
