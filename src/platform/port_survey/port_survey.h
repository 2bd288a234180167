// SPDX-License-Identifier: MIT
// What the system says about a serial port, without using it: for
// veltrax-ports, which tells a user which device a port name opens and, when
// it would not open, why.
//
// Nothing here opens a device, takes a lock or changes a setting (the one
// thing it does beyond looking is the connection to a stream port's far
// end, below): the answers come from stat and access checks, the group
// database, /proc (who has a device open, who locks it, what call each of
// its openers is blocked in, and the sets a blocked select or poll waits
// on, read from that process's memory) and /sys (the driver, whether a
// ttyS has a UART behind it).  An ordinary user sees every lock
// (/proc/locks) but only the open descriptors of processes of their own;
// root sees all of them.
//
// SurveyPort resolves a port name exactly as DosOpen does for the port
// (device_names.h: VELTRAX_<NAME>, COMn, TTY..., a path) and gives the first
// reason, in this order, why the open would fail:
//   NoSuchName   the name is of the port-name shape but no rule gives a
//                device (TTYUSB0 with no /dev/ttyUSB0, COM0): the program
//                says "Error opening port"
//   Missing      the path leads to nothing (error: the errno of the look)
//   WontOpen     something the open itself fails on (kind says what: a
//                directory, a FIFO no program reads, a socket, a device
//                number no driver serves, /dev/tty without a controlling
//                terminal): "Error opening port"
//   NotTerminal  something that opens but is no terminal device (a file, a
//                block device, another kind of character device): the
//                program opens it as a file and stops with "Bitrate error"
//   NoUart       a ttyS whose driver found no UART at its address (the 8250
//                driver makes ttyS0-ttyS3 whether or not one is there); it
//                opens, but every request on it fails
//   NoAccess     this user may not read and write it; accessClass says which
//                class of its mode applies to this user (owner, group,
//                other) and group names the device's group; groupGrants
//                says whether that group may (so that joining it helps),
//                memberElsewhere that the group database lists the user in
//                it though this login's groups lack it (logging in again
//                gives it)
//   Held         a program holds it exclusively: an flock on the device (as
//                the terminal itself and picocom take), or the device's
//                exclusive-use flag (TIOCEXCL), seen through the descriptor
//                of a process that has it open; holders names them
//   Opens        none of these: it would open.  holders may still list
//                programs that have it open without holding it: those that
//                read it (use) would share the bytes that arrive; a
//                pseudo-terminal's far end (farEnd: the process holds its
//                master) does not.  kind
//                PtyMultiplexer (/dev/ptmx) and ControllingTerminal (/dev/tty)
//                open, but are no serial line.
// A stream port is no device: rfc2217://HOST:PORT (kind Network, a line on
// a serial device server), socket://HOST:PORT (kind RawTcp, a raw TCP byte
// stream) and unix:PATH (kind UnixSocket, a UNIX stream socket); the raw
// kinds have no line behind them that veltrax could set.  host and netPort,
// or socketPath, say where.  CheckPortPath and the listing do not reach for
// them (Opens, serverTried false; WontOpen when the path is not well
// formed); SurveyPort connects there (waiting at most kServerProbeMs),
// sends nothing, listens for at most kServerListenMs to what the far end
// says of its own accord, and closes (stream_probe.h):
//   NoServer       nothing takes the connection (hostUnknown: the host name
//                  does not resolve; error: the connect's errno, 0 when it
//                  was not taken in time): "Error opening port"
//   ServerRefused  the far end took it and hung up while the probe listened;
//                  said holds its words (ser2net's "Device open failure:
//                  ...", "Port already in use"): "Error opening port"
//   NoComPortOption  a network port's server took it and kept it, but does
//                  not do the COM port option that veltrax sets the line
//                  with: its telnet negotiation does not offer it (ser2net's
//                  telnet accepter without rfc2217), or what it sent is no
//                  telnet (telnet false; said: its words): "Bitrate error"
//   Opens          it took it and kept it (serverTried; telnet: a device
//                  server opened with telnet negotiation offering the COM
//                  port option; serverSilent: a network port's server said
//                  nothing within the wait, so whether it does the option
//                  cannot be told; dataWaiting: a raw stream had bytes for
//                  the client; said: any words of a server that did not
//                  hang up)
// The flag belongs to the device, not to one descriptor: when it is set and
// no program locks the device, every program that has it open is named.
// A holder is named only when it is alive and its descriptors show the
// device (or, for a lock, cannot be looked into): a lock whose creator has
// ended (the lock passed to a child) is named by the process that still
// has it, else left unnamed (pid 0).  hidden says that this user could not
// look into every process (not root): a program of another user may then
// hold the device unseen, so Opens is only as far as can be seen.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <cstddef>

#include "platform/port_survey/survey_record.h"

// Resolves name (1 to 8 upper-case letters and digits, as the port
// settings parser leaves it, or anything else, which is a path) and surveys
// the device.  false when the resolved path does not fit in kSurveyPathMax;
// the survey is then not filled.
bool SurveyPort(const char* name, PortSurvey* survey);

// One serial port present on the system.
struct PortListing {
  char name[16];                // the port name that opens it ("" when none does: link names need VELTRAX_<NAME>)
  char source[kSurveyPathMax];  // a /dev/serial/by-id/ link or a VELTRAX_<NAME> variable it was found as, else ""
  bool unusable;                // a VELTRAX_ variable whose name is no port name (not upper case, too long)
  PortSurvey survey;            // survey.path is the device path
};

// Lists the serial ports present: the ttyS devices that have a UART behind
// them, ttyUSB*, ttyACM*, the links in /dev/serial/by-id/, then every
// VELTRAX_<NAME> variable in force (whatever it names), each surveyed.
// Fills at most max entries, in that order (each group sorted by name), and
// returns how many there are in all (more than max when some did not fit).
std::size_t ListSerialPorts(PortListing* entries, std::size_t max);
