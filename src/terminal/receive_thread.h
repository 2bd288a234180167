// SPDX-License-Identifier: MIT
// The thread that copies what arrives on the port to the screen and the
// capture file.
#pragma once

// Thread entry; never returns.
void ComReceiveThread();
