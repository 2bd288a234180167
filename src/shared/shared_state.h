// SPDX-License-Identifier: MIT
// State shared by start-up, the terminal threads and the transfers.
#pragma once

#include "platform/platform.h"
#include "serial/com_handle.h"

extern USHORT CaptureFlag;   // 1 while a capture file is open
extern HFILE CaptureHandle;  // the capture file, when CaptureFlag is 1

// The three RAM semaphores live together in zero-initialised storage, so all
// start clear and TerminalSem starts free.
struct Semaphores {
  ULONG ExitSem;       // event: cleared on a confirmed Alt-X
  ULONG TerminalSem;   // lock: the port's input side and the screen
  ULONG WriteDoneSem;  // event: the upload's background write has finished
};
extern Semaphores Sems;
