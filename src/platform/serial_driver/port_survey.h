// What the system says about a serial port, without using it: for
// veltrax-ports, which tells a user which device a port name opens and, when
// it would not open, why.
//
// Nothing here opens a device, takes a lock or changes a setting (the one
// thing it does beyond looking is the connection to a network port's
// server, below): the
// answers come from stat and access checks, the group database, /proc (who
// has a device open, who locks it) and /sys (the driver, whether a ttyS has a
// UART behind it).  An ordinary user sees every lock (/proc/locks) but only
// the open descriptors of processes of their own; root sees all of them.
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
//                programs that have it open without holding it: they would
//                share the bytes that arrive, except a pseudo-terminal's far
//                end (farEnd: the process holds its master).  kind
//                PtyMultiplexer (/dev/ptmx) and ControllingTerminal (/dev/tty)
//                open, but are no serial line.
// A path rfc2217://HOST:PORT (a network port, kind Network) is a line on a
// serial device server: host and netPort say where.  CheckPortPath and the
// listing do not reach for it (Opens, serverTried false; WontOpen when the
// path is not well formed); SurveyPort tries a TCP connection there,
// waiting at most kServerProbeMs, and closes it at once, sending nothing:
//   NoServer     no server takes the connection (hostUnknown: the host
//                name does not resolve): "Error opening port"
//   Opens        one did (serverTried): veltrax would go on to ask it for
//                the settings, which it may still refuse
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

inline constexpr std::size_t kSurveyPathMax = 1024;
inline constexpr int kSurveyHoldersMax = 4;
inline constexpr int kServerProbeMs = 3000;

enum class PortRule {
  Environment,  // VELTRAX_<NAME> named the path
  ComNumber,    // COMn -> /dev/ttyS<n-1>
  TtyName,      // TTY... -> the /dev/tty* device of that name
  AsTyped,      // not of the port-name shape: the name is the path
  NoRule,       // of the port-name shape, but no rule gave a device
};

enum class PortState { Opens, NoSuchName, Missing, WontOpen, NotTerminal, NoUart, NoAccess, Held, NoServer };

// What the path is, as far as opening it as the port goes.
enum class PortKind {
  Terminal,             // a terminal device: a serial line or a pseudo-terminal
  PtyMultiplexer,       // /dev/ptmx: every open makes a new pseudo-terminal
  ControllingTerminal,  // /dev/tty: the opener's own terminal
  File,                 // a regular file
  Directory,
  Fifo,
  Socket,
  BlockDevice,
  OtherDevice,  // a character device of a driver that is no terminal's
  NoDriver,     // a character device number no driver serves
  Network,      // rfc2217://HOST:PORT: a line on a serial device server
  Stream,       // socket://HOST:PORT or unix:PATH: a stream with no line behind it
};

// Which class of a file's mode applies to this user.
enum class AccessClass { Owner, Group, Other };

struct PortHolder {
  int pid;           // 0 when not known (a lock whose owner is not shown)
  char program[32];  // its command name (/proc/PID/comm), "" when not known
  bool locks;        // holds an flock on the device
  bool farEnd;       // holds the pseudo-terminal's master: the line's far end
};

struct PortSurvey {
  char path[kSurveyPathMax];    // the path the name led to
  char device[kSurveyPathMax];  // that path with its symbolic links resolved ("" when it leads nowhere)
  PortRule rule;
  PortState state;
  int error;  // Missing: the errno of the look
  PortKind kind;
  bool ptySlave;            // a pseudo-terminal (it takes 8 data bits and no parity only)
  bool hasTerminal;         // ControllingTerminal: this process has a controlling terminal
  char driver[32];          // the driver behind the device ("" when not known)
  AccessClass accessClass;  // NoAccess: the class of the mode that applies
  char group[32];           // the device's group (its number when it has no name)
  bool groupGrants;         // that group may read and write the device
  bool memberElsewhere;     // NoAccess: the group database lists the user in group, this login lacks it
  bool exclusiveFlag;       // the device's TIOCEXCL flag is set
  PortHolder holders[kSurveyHoldersMax];
  int holderCount;   // the programs seen with the device open or locked (those that lock it first)
  bool hidden;       // some processes (or their exclusive-use flags) could not be looked into
  char host[256];    // Network, Stream: the server's host, or a unix: socket's path ("" when not well formed)
  unsigned netPort;  // Network, Stream: its TCP port (0 for a unix: socket)
  bool serverTried;  // Network: a connection was tried (SurveyPort)
  bool hostUnknown;  // NoServer: the host name does not resolve
};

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
