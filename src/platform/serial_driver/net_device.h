// SPDX-License-Identifier: MIT
// The port on a serial device server (rfc2217://HOST:PORT): the network
// device beside the terminal device of serial_device.h.  Internal to the
// platform layer.  Like serial_device.h it knows nothing of the port
// record or of loss: it says only whether the connection is gone.
//
// A connection is a TCP connection to the server that speaks telnet with
// the COM port option on it.  The port's descriptor is the TCP socket; its
// reads and writes decode and code the telnet stream (net_stream.h), so
// that the port's reads and writes (serial_io.h) work on it as on a
// terminal.  When the TCP connection fails (the server ends it, a reset,
// keepalive finding the peer dead within about half a minute) the port's
// reads see the end and its writes fail, which makes the port lost as a
// failed device does.
//
// Settings are the server's: each change is sent as the COM port option's
// commands and holds only once the server has answered with the value
// asked for; an answer with another value is a refusal (and what the
// change had already moved is sent back), and so is no answer within
// kAnswerWaitMs or a server that will not do the option at all.  A server
// is given the whole wait of the connection (at start-up five seconds) to
// agree to the option; on a reconnection one still silent is not refusing
// but still starting: the connection is kept until it answers
// (NetPutSettings).  The functions below that take the connection and the
// port's descriptor are called with the port's settings lock held (or by
// the opener alone).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <termios.h>

#include "platform/base/os2types.h"
#include "platform/serial_driver/serial_device.h"
#include "platform/serial_driver/termios_request.h"

namespace platform {

struct NetConnection;

// How long a settings change waits for the server's answer.
inline constexpr int kAnswerWaitMs = 2000;

// Connects to the server the path names and negotiates, both within
// waitMs, asks for the settings in force and raises DTR and RTS (both only
// when the server has agreed to the COM port option by then).  Returns the descriptor that is to be
// the port (non-blocking, close-on-exec), with the connection in *conn and
// the settings known in *inForce (raw mode; what the server did not tell
// is 9600 8N1 without flow control); -1 when the path is not well formed,
// the server is not there or ends the connection, or no connection record
// or thread could be had.
int NetConnect(const char* path, int waitMs, NetConnection** conn, termios* inForce);

// Why a connection to a server was not had.
enum class ServerReach {
  Answers,      // it took the connection
  BadPath,      // the path is not well formed
  UnknownHost,  // the host name does not resolve
  NoAnswer,     // refused, unreachable, or no answer in time
};

// The connection core the network kinds share.  A TCP connection to the
// HOST:PORT of path after scheme within waitMs, tuned as a port's (no
// delay, keepalive finding a dead peer within about half a minute, a send
// queue of a few KiB), non-blocking and close-on-exec; -1 (and the reason
// in *why when given) when there is none.
int NetConnectTcp(const char* path, const char* scheme, int waitMs, ServerReach* why);
// A connection to the UNIX stream socket at path, with a small send
// queue; -1 when nobody listens there.
int NetConnectUnix(const char* path, int waitMs);

// A bounded drain: what the port wrote goes to the socket (as long as it
// goes on taking it, stallMs without progress at most) and has its time
// on the server's line.
bool NetDrain(NetConnection& conn, int fd, int stallMs);

// The port no longer uses the connection (it was closed, or replaced by a
// new one); its record is free once no call is still in it.
void NetRelease(NetConnection* conn);

// ChangeDeviceTermios for the server: the request on top of current, sent
// as far as it changes what the server is known to hold.  On success
// *inForce holds the new settings.
USHORT NetChangeSettings(NetConnection& conn, int fd, const termios& current, const TermiosRequest& request,
                         termios* inForce, DeviceTrouble* trouble);

// PutModemLines for the server (SET-CONTROL DTR and RTS).
USHORT NetPutModemLines(NetConnection& conn, int fd, bool raiseDtr, bool dropDtr, bool raiseRts, bool dropRts,
                        DeviceTrouble* trouble);

// PutSettings for a fresh connection: every setting of t and the DTR/RTS
// state sent and answered, whatever the server said it holds.
// ERROR_NOT_READY while the server has said nothing yet of the COM port
// option, or answered no setting: the connection is to be kept and this
// asked again.  Other nonzero results: the connection failed meanwhile.
USHORT NetPutSettings(NetConnection& conn, int fd, const termios& t, bool dtrOn, bool rtsOn, Refusals* refused,
                      termios* inForce);

// Esc's discard: what the port wrote and the socket has not yet taken is
// dropped, and the server is asked to drop what it holds for the line
// (PURGE-DATA, its transmit buffer).  Nonzero when the connection is gone.
USHORT NetPurge(NetConnection& conn, int fd);

}  // namespace platform
