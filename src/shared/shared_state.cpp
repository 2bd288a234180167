// SPDX-License-Identifier: MIT
#include "shared/shared_state.h"

// Holds the capture and semaphore state the threads share, zeroed before main runs.
USHORT CaptureFlag;
HFILE CaptureHandle;
Semaphores Sems;
