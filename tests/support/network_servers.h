// SPDX-License-Identifier: MIT
// Serial device servers on the loopback for the network port tests: a free
// TCP port, a server process ended and reaped with its object, Debian's
// ser2net serving a device with telnet and RFC 2217, and python3-serial's
// RFC 2217 PortManager over a fake UART that records every setting asked
// of it (support/rfc2217_fake_uart.py).
#pragma once

#include <sys/types.h>

#include <string>

namespace vtest {

inline constexpr const char* kSer2netPath = "/usr/sbin/ser2net";
inline constexpr const char* kSystemPython = "/usr/bin/python3";
inline constexpr const char* kSocatPath = "/usr/bin/socat";

// A TCP port on 127.0.0.1 that nothing listens on right now; 0 when none.
int FreeLoopbackPort();

// A socket listening on 127.0.0.1 at a port the kernel picks, into *port;
// with receiveBuffer > 0 its connections get that SO_RCVBUF (a server that
// stops reading then holds little).  -1 when none could be had.
int ListenOnLoopback(int* port, int receiveBuffer = 0);

// A server process, ended (SIGTERM, then SIGKILL after a while) and reaped
// when the object goes or Stop is called.
struct ServerProcess {
  pid_t pid = -1;
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }
  void Stop();
};

// ser2net serving device on 127.0.0.1:port with telnet(rfc2217), from a
// configuration file of its own in dir (ser2net.yaml), its messages in
// dir/ser2net.log.  Returns once the port takes connections.  With
// kickOldUser a new client takes the line from the one connected; without
// it the new one is turned away ("Port already in use").  protocol is what
// the accepter puts before tcp: "telnet" serves telnet without the COM
// port option, "" plain TCP.
bool StartSer2netRfc2217(const std::string& dir, const std::string& device, int port, ServerProcess* server,
                         bool kickOldUser = true, const std::string& protocol = "telnet(rfc2217)");

// ser2net serving device on 127.0.0.1:port as raw TCP (no telnet), as a
// device server's raw mode does.
bool StartSer2netRaw(const std::string& dir, const std::string& device, int port, ServerProcess* server);

// A UNIX stream socket at socketPath serving device to one client, as a
// virtual machine's console is served (socat, in QEMU's manner: the
// connection ends when socat does).  Returns once the socket is there.
bool StartUnixConsole(const std::string& socketPath, const std::string& device, ServerProcess* server);

// The same on a free loopback port, put in *port (to start ser2net there
// again later); false when no port is free or ser2net does not come up.
bool StartSer2netOnFreePort(const std::string& dir, const std::string& device, int* port, ServerProcess* server,
                            bool kickOldUser = true, const std::string& protocol = "telnet(rfc2217)");

// The PortManager server over a fake UART whose data side is device; the
// settings asked for are appended to logPath.  *port is the TCP port it
// listens on, once it does; a nonzero *port is the one to listen on (a
// server started again where the last one was).
bool StartFakeUartServer(const std::string& dir, const std::string& device, const std::string& logPath, int* port,
                         ServerProcess* server);

// Whether python3-serial's rfc2217 module is there for the system Python.
bool HavePyserial();

// The URL of a loopback port: rfc2217://127.0.0.1:port.
std::string LoopbackUrl(int port);

}  // namespace vtest
