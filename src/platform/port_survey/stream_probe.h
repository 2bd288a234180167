// SPDX-License-Identifier: MIT
// A look at the far end of a stream port (a network port's server, a UNIX
// socket) without using it: veltrax-ports' probe.  Internal to the platform
// layer.
//
// The probe connects, sends nothing, and listens for a bounded time to
// what the far end says of its own accord, then closes:
//   - a device server speaking telnet (rfc2217://) opens with its
//     negotiation, which the probe reads and takes out of the text, noting
//     whether it offers the COM port option (RFC 2217: ser2net's
//     telnet(rfc2217) sends DO 44 unprompted, its telnet alone does not); a
//     server that cannot give the line (ser2net: "Device open failure: ...",
//     "Port already in use") says why after it and hangs up;
//   - on a raw stream (socket://, unix:) the bytes are the far end's data,
//     which are not the probe's to take: the first sign of them ends the
//     listening, unread; only what a far end sends as it hangs up is read.
// The listening ends early when the far end hangs up, or once it has been
// quiet for kQuietMs after it spoke.  Whatever the server does when a
// client connects (ser2net opens the device, and a kickolduser port drops
// the client it had) the probe cannot avoid: it is a connection.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <cstddef>

namespace platform {

inline constexpr std::size_t kStreamSaidMax = 160;
inline constexpr int kQuietMs = 300;

enum class StreamReach {
  Listens,      // the connection was taken
  NoAnswer,     // refused, or not taken within the wait (error: the errno, 0 for the time-out)
  UnknownHost,  // the host name does not resolve
};

struct StreamProbe {
  StreamReach reach;
  int error;
  bool telnet;                // the far end began with telnet negotiation
  bool comPortOption;         // telnet: its negotiation offered the COM port option (DO or WILL 44)
  bool spoke;                 // a byte of its was read (a raw stream's data is left unread: dataWaiting)
  bool hungUp;                // it closed the connection while the probe listened
  bool dataWaiting;           // a raw stream had bytes for the client (left unread)
  bool queueFull;             // a UNIX listener takes no more connections now (its queue is full)
  char said[kStreamSaidMax];  // its words, telnet taken out, controls as spaces, "" when none
};

// Connects to host:port within connectMs and listens for at most listenMs;
// telnet says whether the far end speaks it (rfc2217://) or is a raw stream.
void ProbeTcpStream(const char* host, unsigned port, bool telnet, int connectMs, int listenMs, StreamProbe* probe);

// The same on the UNIX stream socket at path (a raw stream).
void ProbeUnixStream(const char* path, int listenMs, StreamProbe* probe);

}  // namespace platform
