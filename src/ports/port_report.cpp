// SPDX-License-Identifier: MIT
#include "ports/port_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Turns the result of a port survey into plain sentences for one name, or into table rows for a
// listing; it only prints and leaves the looking to its callers. ReportSurvey prints what the name
// leads to, then ExplainState picks the explanation by state, with stream ports branching off
// first because their far end decides the outcome. ReportListing measures the columns, then prints
// devices, environment names and footnotes, in that order. The listing half shares g_widths and
// g_hiddenShown, so widths must be measured before the first row and the footnote about hidden
// programs decided after the last.
const char* RuleText(PortRule rule) {
  switch (rule) {
    case PortRule::Environment: return "set by VELTRAX_";
    case PortRule::ComNumber: return "COMn is /dev/ttyS<n-1>";
    case PortRule::TtyName: return "a TTY name is the /dev/tty* device of that name, in any case";
    case PortRule::AsTyped: return "no rule applies: the name is taken as a path";
    case PortRule::NoRule: return "no rule gives it a device";
  }
  // Reached only for a value outside the enumerators above; the empty text keeps the caller's %s
  // valid.
  return "";
}

// Who holds the port, or has it open: "veltrax (PID 4242)".
void HolderText(const PortHolder& h, char* out, std::size_t outSize) {
  // A pid of 0 marks a holder that could not be identified, so neither its program nor its number
  // is printed.
  if (h.pid == 0) {
    std::snprintf(out, outSize, "a program not shown to this user");
  } else {
    // The program name can be empty although the pid is known; the text is then "a program (PID
    // 4242)". snprintf cuts a long name to the caller's buffer and still terminates it.
    std::snprintf(out, outSize, "%s (PID %d)", h.program[0] != '\0' ? h.program : "a program", h.pid);
  }
}

// Names the holders that lock it (locking) or those that only have it open;
// a pseudo-terminal's far end among these only when withFarEnd.
void ListHolders(const PortSurvey& s, bool locking, bool withFarEnd, const char* lead) {
  for (int i = 0; i < s.holderCount; ++i) {
    // The match on locks is exact in both directions: asking for lockers leaves out those that
    // merely have the port open, and the reverse, so one call never mixes the two.
    if (s.holders[i].locks != locking || (s.holders[i].farEnd && !withFarEnd)) continue;
    char who[64];
    HolderText(s.holders[i], who, sizeof who);
    StdOutPrintf("%s%s\n", lead, who);
  }
}

// Chooses between two causes of a held port. One locking holder is enough to blame the lock, and
// then only lockers are named.
void ExplainHeld(const PortSurvey& s) {
  bool locked = false;
  for (int i = 0; i < s.holderCount; ++i) locked = locked || s.holders[i].locks;
  if (locked) {
    StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): another program locks it:\n");
    ListHolders(s, true, true, "  ");
  } else {
    // TIOCEXCL is a mark on the terminal itself and does not tell which open set it. With no
    // locker found, the text therefore says "one of the programs" and lists all that have the port
    // open, the far end included.
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): it is marked for exclusive use "
        "(TIOCEXCL) by one of the programs that have it open:\n");
    ListHolders(s, false, true, "  ");
  }
  StdOutPrintf("End that program first, or use another port.\n");
}

// A pseudo-terminal's owner and mode are what the program that made it
// gave it (udev has no say): the advice is to have that program make it
// for this user.
void ExplainPtyAccess(const PortSurvey& s) {
  // This text stays when no holder is the far end, so the sentence below still reads whole. If
  // several holders are far ends, the last one in the list is named.
  char maker[64] = "the program that holds its master (not shown to this user)";
  for (int i = 0; i < s.holderCount; ++i)
    if (s.holders[i].farEnd) HolderText(s.holders[i], maker, sizeof maker);
  StdOutPrintf(
      "It is a pseudo-terminal, made by %s: its owner and permissions are what that program gave it.  "
      "Have it make the pseudo-terminal for you: socat's PTY address takes user=NAME, group=NAME "
      "and perm=MODE (e.g. PTY,link=/tmp/vcom1,raw,echo=0,user=$USER), or run that program as you.\n",
      maker);
}

// Works from the least reachable case to the most specific advice. The order matters: the group
// name must be known before it is printed, and the pseudo-terminal case must be settled before
// udev rules or group membership are suggested.
void ExplainNoAccess(const PortSurvey& s) {
  // An empty group means the device itself could not be looked at, so there is no owner, group or
  // mode to advise on and the rest of the method has nothing to work with.
  if (s.group[0] == '\0') {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): this user may not reach it (a folder on "
        "its path is closed).\n");
    return;
  }
  StdOutPrintf(
      "It would not open (veltrax would say \"Error opening port\"): this user may not read and write it; it "
      "belongs to the group %s.\n",
      s.group);
  // Joining the group helps only a user who is neither owner nor member, and only when the group's
  // bits allow reading and writing. For a pseudo-terminal this decides between the ordinary group
  // advice below and sending the user to the program that made it.
  const bool joinHelps = s.accessClass == AccessClass::Other && s.groupGrants;
  // An owner can run chmod even on a pseudo-terminal, so that case goes on to the switch. For
  // example, a slave of mode 0600 owned by somebody else ends here, while one of mode 0660 goes on
  // to the group advice.
  if (s.ptySlave && s.accessClass != AccessClass::Owner && !joinHelps) {
    ExplainPtyAccess(s);
    return;
  }
  // The kernel applies just one permission class: an owner is judged by the owner bits even when
  // the group bits would allow more. Owner and Group therefore finish here, and only Other goes on
  // to the question of membership.
  switch (s.accessClass) {
    case AccessClass::Owner:
      StdOutPrintf(
          "You own it, and its owner's permissions deny reading and writing (the owner's, not the group's, apply "
          "to you): chmod u+rw %s%s.\n",
          s.path, s.ptySlave ? "" : ", or a udev rule");
      return;
    case AccessClass::Group:
      StdOutPrintf(
          "You are in the group %s, but the group may not read and write it: a udev rule must change its "
          "permissions.\n",
          s.group);
      return;
    case AccessClass::Other: break;
  }
  if (!s.groupGrants) {
    StdOutPrintf("The group may not read and write it either: its permissions need changing (a udev rule).\n");
  } else if (s.memberElsewhere) {
    // A process gets its supplementary groups at login, so a membership added since then is in the
    // group database but not in this session. Joining again would change nothing; a new login or
    // newgrp picks it up.
    StdOutPrintf("You are in the group %s, but this login is not yet: log in again (or run: newgrp %s).\n", s.group,
                 s.group);
  } else {
    StdOutPrintf("Join the group: sudo usermod -aG %s $USER, then log in again (id lists your groups).\n", s.group);
  }
}

// The error of a look that found nothing, in words.
const char* MissingText(int error) {
  switch (error) {
    case ENOENT: return "it does not exist";
    case ENOTDIR: return "a part of its path is no folder";
    case ELOOP: return "its symbolic links loop (or nest too deeply)";
    case ENAMETOOLONG: return "its path, or a part of it, is too long";
    default: return "it cannot be looked at";
  }
}

// Maps the kind of file to a reason. A kind without a case of its own falls to the default, so a
// new PortKind that can end in WontOpen is called "no terminal device" until it gets a case.
void ExplainWontOpen(const PortSurvey& s) {
  const char* what = "";
  switch (s.kind) {
    case PortKind::Directory: what = "it is a directory"; break;
    case PortKind::Fifo: what = "it is a named pipe (FIFO) no program reads from"; break;
    case PortKind::Socket: what = "it is a socket"; break;
    case PortKind::NoDriver: what = "no driver serves this device number (no such port on this machine)"; break;
    case PortKind::ControllingTerminal:
      what = "/dev/tty is the terminal of the program that opens it, and this session has none";
      break;
    default: what = "it is no terminal device"; break;
  }
  StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): %s.\n", what);
}

// The three kinds with a connection behind them instead of a device. ExplainState, ShortState and
// ExplainStream rely on the same set, so a new stream kind must be added here and in the texts
// that tell these three apart.
bool IsStream(const PortSurvey& s) {
  return s.kind == PortKind::Network || s.kind == PortKind::RawTcp || s.kind == PortKind::UnixSocket;
}

// What a stream port is, or how it is named when the path is not well
// formed (false then).
bool SayWhatTheStreamIs(const PortSurvey& s) {
  constexpr const char kMalformed[] = "It would not open (veltrax would say \"Error opening port\"): ";
  if (s.kind == PortKind::UnixSocket) {
    // An empty socketPath is the sign of a badly formed name. Returning false makes ExplainStream
    // stop, since no connection result can exist for a name that could not be parsed.
    if (s.socketPath[0] == '\0') {
      StdOutPrintf("%sa UNIX socket port is named unix:PATH, with a path of 1 to %zu bytes.\n", kMalformed,
                   kSocketPathMax - 1);
      return false;
    }
    StdOutPrintf(
        "It is a UNIX stream socket, %s: a raw byte stream, with no line behind it that veltrax could set (it "
        "takes every bit rate and format as given; the far end's own settings apply).\n",
        s.socketPath);
    return true;
  }
  const bool raw = s.kind == PortKind::RawTcp;
  if (s.host[0] == '\0') {
    StdOutPrintf("%sa %s port is named %s//HOST:PORT, with a TCP port from 1 to 65535 (an IPv6 address in brackets).\n",
                 kMalformed, raw ? "raw TCP" : "network", raw ? "socket:" : "rfc2217:");
    return false;
  }
  if (raw) {
    StdOutPrintf(
        "It is a raw TCP byte stream to %s, TCP port %u: no line is behind it that veltrax could set (it takes "
        "every bit rate and format as given; the far end's own settings apply).\n",
        s.host, s.netPort);
  } else {
    StdOutPrintf("It is a network port: a line on the serial device server at %s, TCP port %u (RFC 2217).\n", s.host,
                 s.netPort);
  }
  return true;
}

// Why nothing took the connection.
void ExplainNoServer(const PortSurvey& s) {
  constexpr const char kOpenError[] = "It would not open (veltrax would say \"Error opening port\"): ";
  if (s.kind == PortKind::UnixSocket) {
    // The three expected errors get words that fit a socket file; any other errno falls back to
    // the system's own text.
    const char* why = s.error == ENOENT         ? "there is no socket of that name"
                      : s.error == ECONNREFUSED ? "nothing listens on it (its server has ended, or it is no socket)"
                      : s.error == EACCES       ? "this user may not connect to it"
                                                : std::strerror(s.error);
    StdOutPrintf("%s%s.\n", kOpenError, why);
  } else if (s.hostUnknown) {
    // Tested before the error number, because a name that does not resolve never led to a
    // connection attempt whose errno could be explained.
    StdOutPrintf("%sthe host name %s does not resolve.\n", kOpenError, s.host);
  } else if (s.error == 0 || s.error == ECONNREFUSED) {
    // An error of 0 here means that no errno came back because the wait ran out, not that the
    // connection succeeded. It shares this sentence with a refusal, and only the words in brackets
    // differ.
    StdOutPrintf("%snothing answers there (the connection was %s).  Is the server running, and is this its port?\n",
                 kOpenError, s.error == 0 ? "not taken within 3 seconds" : "refused");
  } else {
    StdOutPrintf("%sthe connection failed (%s).\n", kOpenError, std::strerror(s.error));
  }
}

// A far end that took the connection and hung up, in its own words.
void ExplainRefused(const PortSurvey& s) {
  const char* said = s.said[0] != '\0' ? s.said : "";
  if (s.kind == PortKind::Network) {
    StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): the server hung up at once");
  } else {
    StdOutPrintf("It would not work: the far end took the connection and hung up at once");
  }
  if (said[0] != '\0') {
    StdOutPrintf(", saying:\n  %s\n", said);
  } else {
    StdOutPrintf(", without a word.\n");
  }
  // The advice rests on fragments of the server's own message, matched case-sensitively. An empty
  // or unfamiliar message matches neither, and the report then ends with what was said above.
  if (std::strstr(said, "already in use") != nullptr) {
    StdOutPrintf("Another client has the port: end that one first (veltrax-ports cannot tell who it is).\n");
  } else if (std::strstr(said, "open failure") != nullptr) {
    StdOutPrintf("The server could not open its device: is the device there, and free, on the server's side?\n");
  }
}

// A network port's server that kept the connection without offering the
// COM port option: veltrax's first setting fails.
void ExplainNoComPortOption(const PortSurvey& s) {
  // Telnet without the option and no telnet at all need different advice: the first is a matter of
  // server configuration, the second may be a raw port that the socket: form can open.
  if (s.telnet) {
    StdOutPrintf(
        "It would not open (veltrax would say \"Bitrate error\"): the server answers in telnet, but does not do "
        "the COM port option (RFC 2217) that veltrax sets the line with, so it would refuse the bit rate.  For "
        "ser2net, the accepter needs telnet(rfc2217).\n");
    return;
  }
  // The three %s after "telnet" wrap the server's bytes in brackets and quotes only when there are
  // some: "login:" gives no telnet ("login:"), and an empty message leaves nothing between the
  // word and the comma.
  StdOutPrintf(
      "It would not open (veltrax would say \"Bitrate error\"): the server sends bytes that are no telnet%s%s%s, "
      "so it does not do the COM port option (RFC 2217) that veltrax sets the line with.  If it is a raw TCP "
      "port, socket://%s:%u opens it as a raw byte stream.\n",
      s.said[0] != '\0' ? " (\"" : "", s.said, s.said[0] != '\0' ? "\")" : "", s.host, s.netPort);
}

// A stream port: what it is and what its far end did when the probe
// connected.
void ExplainStream(const PortSurvey& s) {
  // The failure states return first, so the tests after the switch deal with a far end that was
  // reached. Among those, a full queue comes first because it overrides what would otherwise read
  // as "would open".
  if (!SayWhatTheStreamIs(s)) return;
  switch (s.state) {
    case PortState::NoServer: ExplainNoServer(s); return;
    case PortState::ServerRefused: ExplainRefused(s); return;
    case PortState::NoComPortOption: ExplainNoComPortOption(s); return;
    default: break;
  }
  if (s.queueFull) {
    StdOutPrintf(
        "Something listens there, but takes no more connections now: its queue is full (a console that serves one "
        "client at a time, as QEMU's does, held by another with others waiting).  veltrax would wait up to five "
        "seconds for room, then say \"Error opening port\".\n");
  } else if (s.kind != PortKind::Network) {
    // For raw TCP and UNIX sockets a listener is all that can be checked: there is no negotiation
    // to wait for, so silence is not a doubt here as it is for a network port.
    StdOutPrintf("Something listens there, so it would open%s.\n",
                 s.dataWaiting ? " (it already has bytes waiting for its client)" : "");
  } else if (s.serverSilent) {
    // This is the uncertain answer that CheckName reports with exit code 3, so the wording and
    // that code should change together.
    StdOutPrintf(
        "Not certain: a server takes the connection and kept it, but said nothing within a second (a device server "
        "begins by negotiating in telnet, offering the COM port option).  It may open, or veltrax may ask it for "
        "the settings and say \"Bitrate error\": veltrax-ports cannot tell which.\n");
  } else {
    StdOutPrintf(
        "The server answers there in telnet and kept the connection, so it would open: its negotiation offers the "
        "COM port option (RFC 2217).  veltrax then asks it for the settings, and says \"Bitrate error\" if it "
        "does not take them.\n");
  }
}

// The far end is the other side of the line and does not compete for its bytes, and a locker makes
// the port held instead of shared. Both are left out of the sharing report.
bool IsSharer(const PortHolder& h) { return !h.farEnd && !h.locks; }

// Why a program that has the line open takes none of its bytes now.
void NotReadingText(const PortHolder& h, char* out, std::size_t outSize) {
  switch (h.use) {
    case HolderUse::ReadsOther:
      // A negative elsewhere means there is no single other descriptor to name, so the text speaks
      // of other descriptors in general.
      if (h.elsewhere >= 0) {
        std::snprintf(out, outSize, "waits to read its descriptor %d, another file (this line is its descriptor %d)",
                      h.elsewhere, h.fd);
      } else {
        std::snprintf(out, outSize, "waits on other descriptors, not this line's (its descriptor %d)", h.fd);
      }
      return;
    case HolderUse::WaitsChild: std::snprintf(out, outSize, "waits for a program it started to end"); return;
    case HolderUse::WriteOnly: std::snprintf(out, outSize, "has it open for writing only"); return;
    // Readers and those whose use is not known get an empty text, which callers take as "no reason
    // to add". The buffer must be set even so, because ExplainSharers tests its first byte.
    default: out[0] = '\0'; return;
  }
}

// The programs that have the line open without holding it, by what they
// do with it: those that read it share the bytes that arrive; of those that
// cannot be looked into, that cannot be told; the others take none now.
void ExplainSharers(const PortSurvey& s) {
  constexpr HolderUse kGroups[] = {HolderUse::Reads, HolderUse::NotKnown, HolderUse::ReadsOther};
  constexpr const char* kLeads[] = {
      "Also read, without holding it, by (they would share the bytes that arrive):\n",
      "Also open, without holding it, in (whether they read it cannot be seen; one that does would share the "
      "bytes that arrive):\n",
      "Also open, without holding it, in programs that do not read it now (they take none of the bytes while "
      "so):\n"};
  // One pass over the holders for each heading, so that the output is grouped whatever the order
  // of the list.
  for (int g = 0; g < 3; ++g) {
    bool led = false;
    for (int i = 0; i < s.holderCount; ++i) {
      const PortHolder& h = s.holders[i];
      const bool reading = h.use == HolderUse::Reads || h.use == HolderUse::NotKnown;
      // The first two passes want an exact use; the third takes whatever is neither Reads nor
      // NotKnown. A WriteOnly holder is thus skipped in passes 0 and 1 and printed in pass 2, as
      // is WaitsChild, though kGroups names only ReadsOther there. Each sharer is printed exactly
      // once.
      if (!IsSharer(h) || (g < 2 ? h.use != kGroups[g] : reading)) continue;
      // The heading waits for the first match, so an empty group leaves no heading behind.
      if (!led) StdOutPrintf("%s", kLeads[g]);
      led = true;
      char who[64];
      char why[160];
      HolderText(h, who, sizeof who);
      NotReadingText(h, why, sizeof why);
      StdOutPrintf("  %s%s%s\n", who, why[0] != '\0' ? ": " : "", why);
    }
  }
}

// The two special devices return before the driver and holder lines, which would describe a serial
// line that is not there.
void ExplainOpens(const PortSurvey& s) {
  if (s.kind == PortKind::PtyMultiplexer) {
    StdOutPrintf(
        "It would open, but it is no serial line: each open of /dev/ptmx makes a new pseudo-terminal, so veltrax "
        "would talk to a line of its own with nothing at its far end.\n");
    return;
  }
  if (s.kind == PortKind::ControllingTerminal) {
    StdOutPrintf(
        "It would open, but it is no serial line: /dev/tty is this session's own terminal, the one veltrax "
        "draws on.\n");
    return;
  }
  StdOutPrintf("It would open%s (driver %s).\n", s.hidden ? " as far as this user can see" : "",
               s.driver[0] != '\0' ? s.driver : "not known");
  // The far end is reported apart from the sharers: it shows who will answer on the line, and
  // IsSharer drops it from the list that follows.
  for (int i = 0; i < s.holderCount; ++i) {
    if (!s.holders[i].farEnd) continue;
    char who[64];
    HolderText(s.holders[i], who, sizeof who);
    StdOutPrintf("Its far end (the pseudo-terminal's master) is held by %s.\n", who);
  }
  ExplainSharers(s);
  if (s.hidden)
    StdOutPrintf(
        "Not certain: this user cannot look into every program (those of other users), and one of them may "
        "have it open for exclusive use; run as root to be sure.\n");
}

// Streams must branch off before the switch: they use some of the same states, such as Opens, but
// the device texts would speak of drivers and holders that a connection does not have. The switch
// has no default, so a state without a case prints nothing.
void ExplainState(const PortSurvey& s) {
  if (IsStream(s)) {
    ExplainStream(s);
    return;
  }
  switch (s.state) {
    case PortState::Opens: ExplainOpens(s); return;
    case PortState::NoSuchName: return;  // said with the name
    case PortState::Missing:
      StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): %s (%s).\n", MissingText(s.error),
                   std::strerror(s.error));
      StdOutPrintf("veltrax-ports without a name lists the serial ports present.\n");
      return;
    case PortState::WontOpen: ExplainWontOpen(s); return;
    case PortState::NotTerminal:
      StdOutPrintf(
          "It would not work as a port: it is no terminal device (%s), so veltrax would open it as a file and "
          "stop with \"Bitrate error\".\n",
          s.kind == PortKind::File          ? "a file"
          : s.kind == PortKind::BlockDevice ? "a block device"
                                            : "a device of "
                                              "another kind");
      return;
    case PortState::NoUart:
      StdOutPrintf(
          "It would not open (veltrax would say \"Error opening port\"): no UART is behind it (the serial "
          "driver makes ttyS0 to ttyS3 whether or not the hardware is there).\n");
      return;
    case PortState::NoAccess: ExplainNoAccess(s); return;
    case PortState::Held: ExplainHeld(s); return;
    case PortState::NoServer:
    case PortState::ServerRefused:
    case PortState::NoComPortOption: return;  // a stream port's (ExplainStream)
  }
}

// A port name that no rule gives a device: what it would have been.
void ExplainNoSuchName(const char* typed, const char* name) {
  // The name arrives in upper case, so one prefix test covers any spelling. The message takes the
  // rest from what was typed, to keep its case: "ttyusb7" is reported as /dev/ttyusb7.
  if (std::strncmp(name, "TTY", 3) == 0) {
    StdOutPrintf("/dev/tty%s: no device of that name in /dev (is the adapter plugged in?)\n", typed + 3);
  } else {
    StdOutPrintf(
        "%s names no device: COMn counts from COM1, a TTY name is a /dev/tty* device; any other name needs a "
        "variable: VELTRAX_%s=/dev/... veltrax %s:9600,N,8,1\n",
        typed, name, name);
  }
  StdOutPrintf(
      "veltrax would say \"Error opening port\".  veltrax-ports without a name lists the serial ports "
      "present.\n");
}

}  // namespace

// Prints the line naming the path first, then the link target, then the verdict, whose sentences
// begin with "It" and lean on those lines. typed is echoed as the user wrote it, while name is the
// form used in the variable.
void ReportSurvey(const char* typed, const char* name, const PortSurvey& s) {
  // Without a rule there is no path to show, so this case ends before the lines that print one.
  if (s.state == PortState::NoSuchName) {
    ExplainNoSuchName(typed, name);
    return;
  }
  if (s.rule == PortRule::Environment) {
    StdOutPrintf("%s is %s (set by VELTRAX_%s)\n", typed, s.path, name);
  } else {
    StdOutPrintf("%s is %s (%s)\n", typed, s.path, RuleText(s.rule));
  }
  // Printed only when the path is a link: a by-id name may lead to /dev/ttyUSB0, while a plain
  // /dev/ttyUSB0 resolves to itself and would just be repeated.
  if (s.device[0] != '\0' && std::strcmp(s.device, s.path) != 0) StdOutPrintf("  which leads to %s\n", s.device);
  ExplainState(s);
}

namespace {

// The state in a few words, for the listing; a * marks what is only as
// far as this user can see.
void ShortState(const PortSurvey& s, char* out, std::size_t outSize) {
  char who[64] = "";
  // The index of the sharer to name, or -1 for none. Two passes give readers priority over list
  // order: with an unknown program at 0 and a reader at 1, the reader is chosen.
  int shared = -1;
  // The listing names one that reads it, else one that may: one that is
  // seen not to read it takes no bytes and is left out.
  for (int i = 0; i < s.holderCount && shared < 0; ++i)
    if (!s.holders[i].farEnd && s.holders[i].use == HolderUse::Reads) shared = i;
  for (int i = 0; i < s.holderCount && shared < 0; ++i)
    if (!s.holders[i].farEnd && s.holders[i].use == HolderUse::NotKnown) shared = i;
  if (s.holderCount > 0) HolderText(s.holders[0], who, sizeof who);
  // Each state writes the buffer in its own case. Row prints it without setting it beforehand, so
  // a new PortState needs a case here.
  switch (s.state) {
    case PortState::Opens:
      // Streams are tested before the check for a plain terminal, which would otherwise call them
      // "no serial line". The words "not tried" are there because a listing row makes no claim
      // about the far end.
      if (s.kind == PortKind::Network) {
        std::snprintf(out, outSize, "network port (not tried)");
      } else if (IsStream(s)) {
        std::snprintf(out, outSize, "raw byte stream (not tried)");
      } else if (s.kind != PortKind::Terminal) {
        std::snprintf(out, outSize, "opens, no serial line");
      } else if (shared >= 0) {
        // Replaces the first holder, put in the buffer above, with the chosen sharer. The result
        // reads, for example, "free* (also read by minicom (PID 4242))".
        HolderText(s.holders[shared], who, sizeof who);
        std::snprintf(out, outSize, "free%s (also %s %s)", s.hidden ? "*" : "",
                      s.holders[shared].use == HolderUse::Reads ? "read by" : "open in", who);
      } else {
        std::snprintf(out, outSize, "free%s", s.hidden ? "*" : "");
      }
      return;
    case PortState::Held: std::snprintf(out, outSize, "held by %s", who); return;
    case PortState::NoAccess: std::snprintf(out, outSize, "no access (group %s)", s.group); return;
    case PortState::Missing:
    case PortState::NoSuchName: std::snprintf(out, outSize, "missing"); return;
    case PortState::WontOpen: std::snprintf(out, outSize, "does not open"); return;
    case PortState::NotTerminal: std::snprintf(out, outSize, "not a terminal"); return;
    case PortState::NoUart: std::snprintf(out, outSize, "no UART"); return;
    case PortState::NoServer: std::snprintf(out, outSize, "no server"); return;
    case PortState::ServerRefused: std::snprintf(out, outSize, "its server hangs up"); return;
    case PortState::NoComPortOption: std::snprintf(out, outSize, "no COM port option"); return;
  }
}

// The column widths: the longest name and path shown, at least the
// headings' room.
struct Widths {
  int name = 9;
  int path = 15;
};
// Shared by the heading and all rows so that they line up. MeasureColumns only ever raises the
// values, which start at the minimum widths.
Widths g_widths;
// Set by Row and read by ReportListing once the rows are out, to decide on the footnote that
// explains the asterisk.
bool g_hiddenShown = false;

// Formats one line for devices, links and mappings alike. An empty name or driver becomes "-" so
// that the columns stay filled, and a stream shows its scheme where a device shows its driver.
void Row(const char* name, const PortSurvey& s, const char* note) {
  char state[128];
  ShortState(s, state, sizeof state);
  g_hiddenShown = g_hiddenShown || (s.state == PortState::Opens && s.hidden);
  StdOutPrintf("  %-*s %-*s %-11s %s%s\n", g_widths.name, name[0] != '\0' ? name : "-", g_widths.path, s.path,
               s.kind == PortKind::Network      ? "rfc2217"
               : s.kind == PortKind::RawTcp     ? "socket"
               : s.kind == PortKind::UnixSocket ? "unix"
               : s.driver[0] != '\0'            ? s.driver
                                                : "-",
               state, note);
}

void MeasureColumns(const PortListing* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The widths are int because printf's * takes an int argument, not a size_t.
    const int n = static_cast<int>(std::strlen(entries[i].name));
    const int p = static_cast<int>(std::strlen(entries[i].survey.path));
    if (n > g_widths.name) g_widths.name = n;
    // With a limit of 64, a path of 40 characters widens the column to 40, while one of 90 leaves
    // it alone and pushes only its own row to the right.
    if (p > g_widths.path && p <= 64) g_widths.path = p;  // a longer one runs over: the rest stay readable
  }
}

// The source tells the three sorts of entry apart: empty for a device found directly, a path under
// /dev/serial/ for a stable link, and a VELTRAX_ variable for a mapping. The lengths 12 and 8
// count the whole prefix, so they must change with the text.
bool IsStableLink(const PortListing& e) { return std::strncmp(e.source, "/dev/serial/", 12) == 0; }
bool IsMapping(const PortListing& e) { return std::strncmp(e.source, "VELTRAX_", 8) == 0; }

// The device rows, each with the stable links that lead to it; links to no
// listed device get rows of their own.
void DeviceRows(const PortListing* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Links and mappings are passed over here; the links appear beneath their device or in the
    // second loop, and the mappings in MappingRows.
    if (entries[i].source[0] != '\0') continue;
    Row(entries[i].name, entries[i].survey, "");
    for (std::size_t j = 0; j < count; ++j)
      if (IsStableLink(entries[j]) && std::strcmp(entries[j].survey.device, entries[i].survey.device) == 0)
        StdOutPrintf("  %-*s also %s\n", g_widths.name, "", entries[j].source);
  }
  // Catches links that no row above has mentioned. Only the first count entries are searched, so a
  // link whose device was cut off by the list limit also gets its own row.
  for (std::size_t j = 0; j < count; ++j) {
    if (!IsStableLink(entries[j])) continue;
    bool shown = false;
    for (std::size_t i = 0; i < count; ++i)
      shown = shown ||
              (entries[i].source[0] == '\0' && std::strcmp(entries[j].survey.device, entries[i].survey.device) == 0);
    if (!shown) Row("", entries[j].survey, "");
  }
}

// Printed apart from the devices, so a port can appear in both tables: once as a device and again
// under the name a variable gives it.
void MappingRows(const PortListing* entries, std::size_t count) {
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsMapping(entries[i])) continue;
    // The heading comes with the first mapping, so an environment without any leaves no empty
    // section.
    if (!any) StdOutPrintf("Port names set in the environment:\n");
    any = true;
    const PortListing& e = entries[i];
    char note[2 * kSurveyPathMax + 16];  // both paths whole
    // The target is added only when the variable names a link, following the same rule as
    // ReportSurvey; otherwise the note holds just the variable's source.
    if (e.survey.device[0] != '\0' && std::strcmp(e.survey.device, e.survey.path) != 0) {
      std::snprintf(note, sizeof note, "  (%s, to %s)", e.source, e.survey.device);
    } else {
      std::snprintf(note, sizeof note, "  (%s)", e.source);
    }
    Row(e.name, e.survey, note);
    if (e.unusable)
      StdOutPrintf("  %-*s never used: port names are 1 to 8 letters and digits, taken in upper case\n", g_widths.name,
                   "");
  }
}

}  // namespace

// count is the number of entries actually filled in and total the number found, which may be
// larger; only the first count may be read.
void ReportListing(const PortListing* entries, std::size_t count, std::size_t total) {
  bool ports = false;
  bool links = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Links count as ports and mappings do not. An environment with variables but no hardware
    // therefore gets the "No serial ports found" line and still has its mappings listed after it.
    ports = ports || !IsMapping(entries[i]);
    links = links || IsStableLink(entries[i]);
  }
  // Measured over all entries, mappings included, so that both tables use the same columns. It has
  // to come before the heading, which already uses the widths.
  MeasureColumns(entries, count);
  if (ports) {
    StdOutPrintf("Serial ports:\n  %-*s %-*s %-11s %s\n", g_widths.name, "NAME", g_widths.path, "DEVICE", "DRIVER",
                 "STATE");
    DeviceRows(entries, count);
  } else {
    StdOutPrintf("No serial ports found (no ttyS with a UART behind it, no ttyUSB, no ttyACM).\n");
  }
  MappingRows(entries, count);
  // With 70 ports found and room for 64, this prints "(6 more not shown)".
  if (total > count) StdOutPrintf("(%zu more not shown)\n", total - count);
  // Has to follow DeviceRows and MappingRows, since the flag is set while their rows are printed.
  if (g_hiddenShown)
    StdOutPrintf(
        "* free as far as this user can see: programs of other users are not shown, and one of them may hold it.\n");
  if (links)
    StdOutPrintf(
        "A /dev/serial/by-id/ name goes through a variable, e.g.\n"
        "  VELTRAX_COM1=/dev/serial/by-id/NAME veltrax COM1:9600,N,8,1\n");
}
