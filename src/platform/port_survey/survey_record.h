// SPDX-License-Identifier: MIT
// The survey's record of one port: what the path is, why it would not
// open, who has it open and how, a stream port's far end.  Data only; what
// the fields mean is said by port_survey.h, whose SurveyPort fills it.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <cstddef>

inline constexpr std::size_t kSurveyPathMax = 1024;
inline constexpr int kSurveyHoldersMax = 4;
inline constexpr int kServerProbeMs = 3000;
inline constexpr int kServerListenMs = 1000;
inline constexpr std::size_t kServerSaidMax = 160;
inline constexpr std::size_t kSocketPathMax = 108;

enum class PortRule {
  Environment,  // VELTRAX_<NAME> named the path
  ComNumber,    // COMn -> /dev/ttyS<n-1>
  TtyName,      // TTY... -> the /dev/tty* device of that name
  AsTyped,      // not of the port-name shape: the name is the path
  NoRule,       // of the port-name shape, but no rule gave a device
};

enum class PortState {
  Opens,
  NoSuchName,
  Missing,
  WontOpen,
  NotTerminal,
  NoUart,
  NoAccess,
  Held,
  NoServer,
  ServerRefused,
  NoComPortOption
};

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
  RawTcp,       // socket://HOST:PORT: a raw TCP byte stream
  UnixSocket,   // unix:PATH: a UNIX stream socket
};

// Which class of a file's mode applies to this user.
enum class AccessClass { Owner, Group, Other };

// Whether a program that has the device open reads from it now
// (holder_use.h says what can be seen).
enum class HolderUse {
  NotKnown,    // cannot be seen: it may read it
  Reads,       // blocked reading it, or waiting for it among others: it takes bytes that arrive
  ReadsOther,  // blocked reading or waiting on other descriptors only
  WaitsChild,  // waiting for a program it started to end
  WriteOnly,   // has it open for writing only
};

struct PortHolder {
  int pid;           // 0 when not known (a lock whose owner is not shown)
  char program[32];  // its command name (/proc/PID/comm), "" when not known
  bool locks;        // holds an flock on the device
  bool farEnd;       // holds the pseudo-terminal's master: the line's far end
  HolderUse use;     // with the device open (NotKnown when only a lock was seen)
  int fd;            // its descriptor on the device (-1 when not seen)
  int elsewhere;     // ReadsOther: the descriptor it is blocked reading (-1: waiting on several)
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
  int holderCount;                  // the programs seen with the device open or locked (those that lock it first)
  bool hidden;                      // some processes (or their exclusive-use flags) could not be looked into
  char host[256];                   // Network, RawTcp: the server's host ("" when the path is not well formed)
  unsigned netPort;                 // Network, RawTcp: its TCP port
  char socketPath[kSocketPathMax];  // UnixSocket: the socket's path ("" when the path is not well formed)
  bool serverTried;                 // a stream port: a connection was tried (SurveyPort)
  bool hostUnknown;                 // NoServer: the host name does not resolve
  bool telnet;                      // Opens, NoComPortOption: the server opened with telnet negotiation
  bool serverSilent;                // Opens, Network: the server said nothing within the wait
  bool dataWaiting;                 // Opens: a raw stream had bytes for the client
  bool queueFull;                   // Opens, UnixSocket: its listener takes no more connections now
  char said[kServerSaidMax];        // the far end's words, "" when none
};
