// Everything the program's code may call of the platform layer.
#pragma once

#include "platform/async_write.h"
#include "platform/com_driver.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/messages.h"
#include "platform/os2types.h"
#include "platform/screen.h"
#include "platform/semaphores.h"
#include "platform/threads.h"
