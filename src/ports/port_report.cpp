#include "ports/port_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* RuleText(PortRule rule) {
  switch (rule) {
    case PortRule::Environment: return "set by VELTRAX_";
    case PortRule::ComNumber: return "COMn is /dev/ttyS<n-1>";
    case PortRule::TtyName: return "a TTY name is the /dev/tty* device of that name, in any case";
    case PortRule::AsTyped: return "no rule applies: the name is taken as a path";
    case PortRule::NoRule: return "no rule gives it a device";
  }
  return "";
}

// Who holds the port, or has it open: "veltrax (PID 4242)".
void HolderText(const PortHolder& h, char* out, std::size_t outSize) {
  if (h.pid == 0) {
    std::snprintf(out, outSize, "a program not shown to this user");
  } else {
    std::snprintf(out, outSize, "%s (PID %d)", h.program[0] != '\0' ? h.program : "a program", h.pid);
  }
}

// Names the holders that lock it (locking) or those that only have it open;
// a pseudo-terminal's far end among these only when withFarEnd.
void ListHolders(const PortSurvey& s, bool locking, bool withFarEnd, const char* lead) {
  for (int i = 0; i < s.holderCount; ++i) {
    if (s.holders[i].locks != locking || (s.holders[i].farEnd && !withFarEnd)) continue;
    char who[64];
    HolderText(s.holders[i], who, sizeof who);
    StdOutPrintf("%s%s\n", lead, who);
  }
}

void ExplainHeld(const PortSurvey& s) {
  bool locked = false;
  for (int i = 0; i < s.holderCount; ++i) locked = locked || s.holders[i].locks;
  if (locked) {
    StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): another program locks it:\n");
    ListHolders(s, true, true, "  ");
  } else {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): it is marked for exclusive use "
        "(TIOCEXCL) by one of the programs that have it open:\n");
    ListHolders(s, false, true, "  ");
  }
  StdOutPrintf("End that program first, or use another port.\n");
}

void ExplainNoAccess(const PortSurvey& s) {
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
  switch (s.accessClass) {
    case AccessClass::Owner:
      StdOutPrintf(
          "You own it, and its owner's permissions deny reading and writing (the owner's, not the group's, apply "
          "to you): chmod u+rw %s, or a udev rule.\n",
          s.path);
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

// A network port: where it is and whether a server answered there.
void ExplainNetwork(const PortSurvey& s) {
  if (s.host[0] == '\0') {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): a network port is named "
        "rfc2217://HOST:PORT, with a TCP port from 1 to 65535 (an IPv6 address in brackets).\n");
    return;
  }
  StdOutPrintf("It is a network port: a line on the serial device server at %s, TCP port %u (RFC 2217).\n", s.host,
               s.netPort);
  if (s.state == PortState::Opens) {
    StdOutPrintf(
        "A server answers there, so it would open; veltrax then asks it for the settings, and says \"Bitrate "
        "error\" if it does not take them.\n");
  } else if (s.hostUnknown) {
    StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): the host name %s does not resolve.\n",
                 s.host);
  } else {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): no server answers there (the connection "
        "was refused, or not taken within %d seconds).  Is the server running, and is this its port?\n",
        kServerProbeMs / 1000);
  }
}

void ExplainStream(const PortSurvey& s) {
  if (s.host[0] == '\0') {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): a stream port is named "
        "socket://HOST:PORT, with a TCP port from 1 to 65535, or unix:PATH.\n");
    return;
  }
  if (s.netPort != 0) {
    StdOutPrintf("It is a raw TCP stream to %s, TCP port %u (no telnet).\n", s.host, s.netPort);
  } else {
    StdOutPrintf("It is the UNIX stream socket %s.\n", s.host);
  }
  StdOutPrintf(
      "No line is behind it that veltrax could set: it takes every setting as a pseudo-terminal does, and "
      "changes nothing on any wire.\n");
  if (s.state == PortState::Opens) {
    StdOutPrintf("A server answers there, so it would open.\n");
  } else if (s.hostUnknown) {
    StdOutPrintf("It would not open (veltrax would say \"Error opening port\"): the host name %s does not resolve.\n",
                 s.host);
  } else {
    StdOutPrintf(
        "It would not open (veltrax would say \"Error opening port\"): nothing takes a connection there.  Is the "
        "server (or the virtual machine) running, and is this its socket?\n");
  }
}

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
  for (int i = 0; i < s.holderCount; ++i) {
    if (!s.holders[i].farEnd) continue;
    char who[64];
    HolderText(s.holders[i], who, sizeof who);
    StdOutPrintf("Its far end (the pseudo-terminal's master) is held by %s.\n", who);
  }
  bool sharing = false;
  for (int i = 0; i < s.holderCount; ++i) sharing = sharing || !s.holders[i].farEnd;
  if (sharing) {
    StdOutPrintf("Also open, without holding it, in (they would share the bytes that arrive):\n");
    ListHolders(s, false, false, "  ");
  }
  if (s.hidden)
    StdOutPrintf(
        "Not certain: this user cannot look into every program (those of other users), and one of them may "
        "have it open for exclusive use; run as root to be sure.\n");
}

void ExplainState(const PortSurvey& s) {
  if (s.kind == PortKind::Network) {
    ExplainNetwork(s);
    return;
  }
  if (s.kind == PortKind::Stream) {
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
    case PortState::NoServer: return;  // a network port's (ExplainNetwork)
  }
}

// A port name that no rule gives a device: what it would have been.
void ExplainNoSuchName(const char* typed, const char* name) {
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

void ReportSurvey(const char* typed, const char* name, const PortSurvey& s) {
  if (s.state == PortState::NoSuchName) {
    ExplainNoSuchName(typed, name);
    return;
  }
  if (s.rule == PortRule::Environment) {
    StdOutPrintf("%s is %s (set by VELTRAX_%s)\n", typed, s.path, name);
  } else {
    StdOutPrintf("%s is %s (%s)\n", typed, s.path, RuleText(s.rule));
  }
  if (s.device[0] != '\0' && std::strcmp(s.device, s.path) != 0) StdOutPrintf("  which leads to %s\n", s.device);
  ExplainState(s);
}

namespace {

// The state in a few words, for the listing; a * marks what is only as
// far as this user can see.
void ShortState(const PortSurvey& s, char* out, std::size_t outSize) {
  char who[64] = "";
  int shared = -1;
  for (int i = 0; i < s.holderCount && shared < 0; ++i)
    if (!s.holders[i].farEnd) shared = i;
  if (s.holderCount > 0) HolderText(s.holders[0], who, sizeof who);
  switch (s.state) {
    case PortState::Opens:
      if (s.kind == PortKind::Network || s.kind == PortKind::Stream) {
        std::snprintf(out, outSize, "network port (not tried)");
      } else if (s.kind != PortKind::Terminal) {
        std::snprintf(out, outSize, "opens, no serial line");
      } else if (shared >= 0) {
        HolderText(s.holders[shared], who, sizeof who);
        std::snprintf(out, outSize, "free%s (also open in %s)", s.hidden ? "*" : "", who);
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
  }
}

// The column widths: the longest name and path shown, at least the
// headings' room.
struct Widths {
  int name = 9;
  int path = 15;
};
Widths g_widths;
bool g_hiddenShown = false;

void Row(const char* name, const PortSurvey& s, const char* note) {
  char state[128];
  ShortState(s, state, sizeof state);
  g_hiddenShown = g_hiddenShown || (s.state == PortState::Opens && s.hidden);
  StdOutPrintf("  %-*s %-*s %-11s %s%s\n", g_widths.name, name[0] != '\0' ? name : "-", g_widths.path, s.path,
               s.kind == PortKind::Network  ? "rfc2217"
               : s.kind == PortKind::Stream ? (s.netPort != 0 ? "socket" : "unix")
               : s.driver[0] != '\0'        ? s.driver
                                            : "-",
               state, note);
}

void MeasureColumns(const PortListing* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int n = static_cast<int>(std::strlen(entries[i].name));
    const int p = static_cast<int>(std::strlen(entries[i].survey.path));
    if (n > g_widths.name) g_widths.name = n;
    if (p > g_widths.path && p <= 64) g_widths.path = p;  // a longer one runs over: the rest stay readable
  }
}

bool IsStableLink(const PortListing& e) { return std::strncmp(e.source, "/dev/serial/", 12) == 0; }
bool IsMapping(const PortListing& e) { return std::strncmp(e.source, "VELTRAX_", 8) == 0; }

// The device rows, each with the stable links that lead to it; links to no
// listed device get rows of their own.
void DeviceRows(const PortListing* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].source[0] != '\0') continue;
    Row(entries[i].name, entries[i].survey, "");
    for (std::size_t j = 0; j < count; ++j)
      if (IsStableLink(entries[j]) && std::strcmp(entries[j].survey.device, entries[i].survey.device) == 0)
        StdOutPrintf("  %-*s also %s\n", g_widths.name, "", entries[j].source);
  }
  for (std::size_t j = 0; j < count; ++j) {
    if (!IsStableLink(entries[j])) continue;
    bool shown = false;
    for (std::size_t i = 0; i < count; ++i)
      shown = shown ||
              (entries[i].source[0] == '\0' && std::strcmp(entries[j].survey.device, entries[i].survey.device) == 0);
    if (!shown) Row("", entries[j].survey, "");
  }
}

void MappingRows(const PortListing* entries, std::size_t count) {
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsMapping(entries[i])) continue;
    if (!any) StdOutPrintf("Port names set in the environment:\n");
    any = true;
    const PortListing& e = entries[i];
    char note[2 * kSurveyPathMax + 16];  // both paths whole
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

void ReportListing(const PortListing* entries, std::size_t count, std::size_t total) {
  bool ports = false;
  bool links = false;
  for (std::size_t i = 0; i < count; ++i) {
    ports = ports || !IsMapping(entries[i]);
    links = links || IsStableLink(entries[i]);
  }
  MeasureColumns(entries, count);
  if (ports) {
    StdOutPrintf("Serial ports:\n  %-*s %-*s %-11s %s\n", g_widths.name, "NAME", g_widths.path, "DEVICE", "DRIVER",
                 "STATE");
    DeviceRows(entries, count);
  } else {
    StdOutPrintf("No serial ports found (no ttyS with a UART behind it, no ttyUSB, no ttyACM).\n");
  }
  MappingRows(entries, count);
  if (total > count) StdOutPrintf("(%zu more not shown)\n", total - count);
  if (g_hiddenShown)
    StdOutPrintf(
        "* free as far as this user can see: programs of other users are not shown, and one of them may hold it.\n");
  if (links)
    StdOutPrintf(
        "A /dev/serial/by-id/ name goes through a variable, e.g.\n"
        "  VELTRAX_COM1=/dev/serial/by-id/NAME veltrax COM1:9600,N,8,1\n");
}
