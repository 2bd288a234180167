// SPDX-License-Identifier: MIT
#include "serial/com_handle.h"

HFILE ComHandle;
