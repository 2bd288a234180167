// SPDX-License-Identifier: MIT
// Text and binary upload of a file to the port.
#pragma once

#include "platform/platform.h"

// mode 'a': text upload; any other letter: binary upload.  Asks for the file
// name itself.  Returns 0 when the whole file was sent, 1 otherwise.
USHORT UploadFile(char mode);
