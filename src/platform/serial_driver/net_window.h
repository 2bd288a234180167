// SPDX-License-Identifier: MIT
// A TCP peer that keeps its receive window shut, as the network kinds
// treat it.  Internal to the platform layer.
//
// A port's TCP connection gives up on data the peer has not acknowledged
// within its user time-out (about half a minute: a peer that is gone).  A
// peer that stops reading but answers the kernel's window probes is not
// gone: it is a line that takes nothing, and the port's writes time out as
// on a line held by flow control.  So while the peer's window is shut the
// user time-out is lifted (window probes then go on as long as they are
// answered), and once it opens again the time-out is put back.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

namespace platform {

// The user time-out of a port's TCP connection.
inline constexpr int kTcpUserTimeoutMs = 30000;

// Looks at the peer's window on TCP socket s and lifts or restores the
// user time-out to match.  A socket that cannot tell is left as it is.
void FollowPeerWindow(int s);

}  // namespace platform
