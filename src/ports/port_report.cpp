#include "ports/port_report.h"

#include <cstdio>
#include <cstring>

namespace {

const char* RuleText(PortRule rule) {
  switch (rule) {
    case PortRule::Environment: return "set by VELTRAX_";
    case PortRule::ComNumber: return "COMn is /dev/ttyS<n-1>";
    case PortRule::TtyName: return "a TTY name is the /dev/tty* device of that name, in any case";
    case PortRule::AsTyped: return "no rule applies: the name is taken as a path";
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

void ListHolders(const PortSurvey& s, bool locking, const char* lead) {
  for (int i = 0; i < s.holderCount; ++i) {
    if (s.holders[i].locks != locking) continue;
    char who[64];
    HolderText(s.holders[i], who, sizeof who);
    StdOutPrintf("%s%s\n", lead, who);
  }
}

void ExplainHeld(const PortSurvey& s) {
  bool locked = false;
  for (int i = 0; i < s.holderCount; ++i) locked = locked || s.holders[i].locks;
  if (locked) {
    StdOutPrintf("It would not open: it is held by another program, which locks it:\n");
    ListHolders(s, true, "  ");
  } else {
    StdOutPrintf(
        "It would not open: it is marked for exclusive use (TIOCEXCL) by one of the programs that have it "
        "open:\n");
    ListHolders(s, false, "  ");
  }
  StdOutPrintf("End that program first, or use another port.\n");
}

void ExplainNoAccess(const PortSurvey& s) {
  if (s.group[0] == '\0') {
    StdOutPrintf("It would not open: this user may not reach it (a folder on its path is closed).\n");
    return;
  }
  StdOutPrintf("It would not open: this user may not read and write it; it belongs to the group %s.\n", s.group);
  if (!s.groupGrants) {
    StdOutPrintf("The group may not read and write it either: its permissions need changing (a udev rule).\n");
  } else if (s.memberElsewhere) {
    StdOutPrintf("You are in the group %s, but this login is not yet: log in again (or run: newgrp %s).\n", s.group,
                 s.group);
  } else {
    StdOutPrintf("Join the group: sudo usermod -aG %s $USER, then log in again (id lists your groups).\n", s.group);
  }
}

void ExplainState(const PortSurvey& s) {
  switch (s.state) {
    case PortState::Opens:
      StdOutPrintf("It would open (driver %s).\n", s.driver[0] != '\0' ? s.driver : "not known");
      if (s.holderCount > 0) {
        StdOutPrintf("Also open, without holding it, in (they would share the bytes that arrive):\n");
        ListHolders(s, false, "  ");
      }
      return;
    case PortState::Missing:
      StdOutPrintf("It would not open: it does not exist (%s).\n", std::strerror(s.error));
      StdOutPrintf("veltrax-ports without a name lists the serial ports present.\n");
      return;
    case PortState::NotTerminal:
      StdOutPrintf(
          "It would not open as a port: it is not a terminal device (Veltrax would stop with "
          "\"Bitrate error\" or \"Line characteristics error\").\n");
      return;
    case PortState::NoUart:
      StdOutPrintf(
          "It would not work: no UART is behind it (the serial driver makes ttyS0 to ttyS3 whether or not "
          "the hardware is there), so Veltrax would stop with \"Error opening port\".\n");
      return;
    case PortState::NoAccess: ExplainNoAccess(s); return;
    case PortState::Held: ExplainHeld(s); return;
  }
}

}  // namespace

void ReportSurvey(const char* typed, const char* name, const PortSurvey& s) {
  if (s.rule == PortRule::Environment) {
    StdOutPrintf("%s is %s (set by VELTRAX_%s)\n", typed, s.path, name);
  } else {
    StdOutPrintf("%s is %s (%s)\n", typed, s.path, RuleText(s.rule));
  }
  if (s.device[0] != '\0' && std::strcmp(s.device, s.path) != 0) StdOutPrintf("  which leads to %s\n", s.device);
  ExplainState(s);
}

namespace {

// The state in a few words, for the listing.
void ShortState(const PortSurvey& s, char* out, std::size_t outSize) {
  char who[64] = "";
  if (s.holderCount > 0) HolderText(s.holders[0], who, sizeof who);
  switch (s.state) {
    case PortState::Opens:
      if (s.holderCount > 0) {
        std::snprintf(out, outSize, "free (also open in %s)", who);
      } else {
        std::snprintf(out, outSize, "free");
      }
      return;
    case PortState::Held: std::snprintf(out, outSize, "held by %s", who); return;
    case PortState::NoAccess: std::snprintf(out, outSize, "no access (group %s)", s.group); return;
    case PortState::Missing: std::snprintf(out, outSize, "missing"); return;
    case PortState::NotTerminal: std::snprintf(out, outSize, "not a terminal"); return;
    case PortState::NoUart: std::snprintf(out, outSize, "no UART"); return;
  }
}

void Row(const char* name, const PortSurvey& s, const char* note) {
  char state[128];
  ShortState(s, state, sizeof state);
  StdOutPrintf("  %-9s %-15s %-11s %s%s\n", name[0] != '\0' ? name : "-", s.path, s.driver[0] != '\0' ? s.driver : "-",
               state, note);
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
        StdOutPrintf("  %-9s also %s\n", "", entries[j].source);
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
    char note[kSurveyPathMax + 64];
    if (e.survey.device[0] != '\0' && std::strcmp(e.survey.device, e.survey.path) != 0) {
      std::snprintf(note, sizeof note, "  (%s, to %s)", e.source, e.survey.device);
    } else {
      std::snprintf(note, sizeof note, "  (%s)", e.source);
    }
    Row(e.name, e.survey, note);
    if (e.unusable)
      StdOutPrintf("  %-9s never used: port names are 1 to 8 letters and digits, taken in upper case\n", "");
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
  if (ports) {
    StdOutPrintf("Serial ports:\n  %-9s %-15s %-11s %s\n", "NAME", "DEVICE", "DRIVER", "STATE");
    DeviceRows(entries, count);
  } else {
    StdOutPrintf("No serial ports found (no ttyS with a UART behind it, no ttyUSB, no ttyACM).\n");
  }
  MappingRows(entries, count);
  if (total > count) StdOutPrintf("(%zu more not shown)\n", total - count);
  if (links)
    StdOutPrintf(
        "A /dev/serial/by-id/ name goes through a variable, e.g.\n"
        "  VELTRAX_COM1=/dev/serial/by-id/NAME veltrax COM1:9600,N,8,1\n");
}
