/*
 * Defines state the threads share; main opens ComHandle before starting them.
 */
#include "terminal/shared_state.h"

HFILE ComHandle;
USHORT CaptureFlag;
HFILE CaptureHandle;
Semaphores Sems;
