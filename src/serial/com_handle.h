// SPDX-License-Identifier: MIT
// The open serial line, shared by start-up, the terminal threads and the
// transfers.
#pragma once

#include "platform/platform.h"

extern HFILE ComHandle;  // the open port; written once before the threads start
