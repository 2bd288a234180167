// What the system says about a serial port, without using it: for
// veltrax-ports, which tells a user which device a port name opens and, when
// it would not open, why.
//
// Nothing here opens a device, takes a lock or changes a setting: the
// answers come from stat and access checks, the group database, /proc (who
// has a device open, who locks it) and /sys (the driver, whether a ttyS has a
// UART behind it).  An ordinary user sees every lock (/proc/locks) but only
// the open descriptors of processes of their own; root sees all of them.
//
// SurveyPort resolves a port name exactly as DosOpen does for the port
// (device_names.h: VELTRAX_<NAME>, COMn, TTY..., a path) and gives the first
// reason, in this order, why the open would fail:
//   Missing      the path leads to nothing (error: the errno of the look)
//   NotTerminal  something that is no terminal device (a file, a directory,
//                another kind of device): the program would open it as a
//                file and refuse to set a bit rate on it
//   NoUart       a ttyS whose driver found no UART at its address (the 8250
//                driver makes ttyS0-ttyS3 whether or not one is there); it
//                opens, but every request on it fails
//   NoAccess     this user may not read and write it; group names the
//                device's group, groupGrants says whether that group may
//                (so that joining it helps), memberElsewhere that the group
//                database lists the user in it though this login's groups
//                lack it (logging in again gives it)
//   Held         a program holds it exclusively: an flock on the device (as
//                the terminal itself and picocom take), or the device's
//                exclusive-use flag (TIOCEXCL), seen through the descriptor
//                of a process that has it open; holders names them
//   Opens        none of these: it would open.  holders may still list
//                programs that have it open without holding it: they would
//                share the bytes that arrive.
// The flag belongs to the device, not to one descriptor: when it is set and
// no program locks the device, every program that has it open is named.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include <cstddef>

inline constexpr std::size_t kSurveyPathMax = 1024;
inline constexpr int kSurveyHoldersMax = 4;

enum class PortRule {
  Environment,  // VELTRAX_<NAME> named the path
  ComNumber,    // COMn -> /dev/ttyS<n-1>
  TtyName,      // TTY... -> the /dev/tty* device of that name
  AsTyped,      // no rule applied: the name is the path
};

enum class PortState { Opens, Missing, NotTerminal, NoUart, NoAccess, Held };

struct PortHolder {
  int pid;           // 0 when not known (a lock whose owner is not shown)
  char program[32];  // its command name (/proc/PID/comm), "" when not known
  bool locks;        // holds an flock on the device
};

struct PortSurvey {
  char path[kSurveyPathMax];    // the path the name led to
  char device[kSurveyPathMax];  // that path with its symbolic links resolved ("" when it leads nowhere)
  PortRule rule;
  PortState state;
  int error;             // Missing: the errno of the look
  char driver[32];       // the driver behind the device ("" when not known)
  char group[32];        // the device's group (its number when it has no name)
  bool groupGrants;      // that group may read and write the device
  bool memberElsewhere;  // NoAccess: the group database lists the user in group, this login lacks it
  bool exclusiveFlag;    // the device's TIOCEXCL flag is set
  PortHolder holders[kSurveyHoldersMax];
  int holderCount;  // the programs seen with the device open or locked (those that lock it first)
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
