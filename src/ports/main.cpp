// SPDX-License-Identifier: MIT
// veltrax-ports: which device a port name opens and whether it would open,
// or, without a name, the serial ports present.  It opens no device and
// changes nothing.
//
// Exit codes: 0 when the port would open (and after a listing), 1 when it
// would not, 2 for a bad command line or a name the terminal does not take,
// 3 when it may open but that cannot be told for certain (other users'
// programs are hidden from this user, and one may hold it; a network
// port's server said nothing to show that it can set the line), 4 when the
// answer could not be written.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "ports/port_report.h"
#include "startup/port_specification.h"

namespace {

constexpr const char kUsage[] =
    "usage: veltrax-ports [--] [NAME]\n"
    "  NAME (COM1, ttyUSB0, COM1:9600,N,8,1, ...): the device the name opens in veltrax, and whether it would\n"
    "  open, or why not.  Without NAME: the serial ports present and the VELTRAX_<NAME> variables in force.\n"
    "  Exit status: 0 it would open, 1 it would not, 2 a bad command line, 3 it may open but cannot be told\n"
    "  for certain (hidden programs, a silent server), 4 the answer could not be written.\n"
    "  --names: only the port names of the listing, one a line (for the shell's completion).\n";

constexpr const char kVersion[] = "veltrax-ports " VELTRAX_VERSION "\n";

constexpr std::size_t kListMax = 64;
PortListing g_listing[kListMax];  // a few hundred kilobytes: kept off the stack

int ListPorts() {
  const std::size_t total = ListSerialPorts(g_listing, kListMax);
  ReportListing(g_listing, total < kListMax ? total : kListMax, total);
  return 0;
}

// The port names of the listing, one a line and each once, for the shell's
// completion: what a user may type before the colon.
int ListNames() {
  const std::size_t total = ListSerialPorts(g_listing, kListMax);
  const std::size_t count = total < kListMax ? total : kListMax;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = g_listing[i].name;
    bool seen = name[0] == '\0' || g_listing[i].unusable;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = std::strcmp(g_listing[j].name, name) == 0;
    if (!seen) StdOutPrintf("%s\n", name);
  }
  return 0;
}

// The settings after the colon, when there are any, as veltrax would take
// them (into parsed): false (and why, said) when it would show its usage
// text for them.
bool SettingsTaken(const char* typed, PortSpec* parsed, bool* given) {
  *given = std::strchr(typed, ':') != nullptr;
  if (!*given) return true;
  char text[256];
  std::snprintf(text, sizeof text, "%s", typed);  // the caller has checked that it fits
  const USHORT field =
      ParsePortSpec(text, parsed->deviceName, &parsed->bitRate, &parsed->parity, &parsed->dataBits, &parsed->stopBits);
  static constexpr const char* kFields[] = {"",
                                            "",
                                            "the bit rate (300, 1200, 2400, 4800, 9600 or 19200)",
                                            "the parity (N, O, E, M or S)",
                                            "the data bits (5, 6, 7 or 8)",
                                            "the stop bits (1 or 2)"};
  if (field < 2 || field > 5) return true;
  StdOutPrintf("%s: veltrax would show its usage text for this: %s is not one it takes.\n", typed, kFields[field]);
  return false;
}

// A pseudo-terminal keeps 8 data bits and no parity whatever is asked: any
// other format is refused when veltrax reads the settings back.
bool FormatRefused(const PortSurvey& survey, const PortSpec& settings) {
  if (survey.state != PortState::Opens || !survey.ptySlave) return false;
  if (settings.dataBits == 8 && (settings.parity == 'N' || settings.parity == 'n')) return false;
  StdOutPrintf(
      "But not with these settings: a pseudo-terminal takes only 8 data bits and no parity, so veltrax would "
      "stop with \"Line characteristics error\" (use N,8).\n");
  return true;
}

int CheckName(const char* typed) {
  char text[256];
  if (std::strlen(typed) >= sizeof text) return 2;
  std::strcpy(text, typed);  // fits: checked above
  char name[kDeviceNameMax + 1];
  if (!ParsePortName(text, name)) {
    StdOutPrintf(
        "%s: veltrax does not take this name (it would show its usage text): a port name is 1 to %d "
        "characters before the colon, taken in upper case.\n"
        "A longer path is given through a variable: VELTRAX_COM1=/dev/... veltrax COM1:9600,N,8,1\n",
        typed, kDeviceNameMax);
    return 2;
  }
  PortSpec settings{};
  bool settingsGiven = false;
  if (!SettingsTaken(typed, &settings, &settingsGiven)) return 2;
  static PortSurvey survey;  // kept off the stack, as the listing
  if (!SurveyPort(name, &survey)) {
    StdOutPrintf("%s: the path it leads to is too long (veltrax would say \"Error opening port\")\n", typed);
    return 1;
  }
  const std::size_t typedName = std::strcspn(typed, ":");
  char shown[kDeviceNameMax + 1];
  std::memcpy(shown, typed, typedName);  // fits: the name was at most kDeviceNameMax characters
  shown[typedName] = '\0';
  ReportSurvey(shown, name, survey);
  if (settingsGiven && FormatRefused(survey, settings)) return 1;
  if (survey.state != PortState::Opens) return 1;
  return survey.hidden || survey.serverSilent ? 3 : 0;
}

int Run(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
    first = 2;
  } else if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    StdOutPrintf("%s", kUsage);
    return 0;
  } else if (argc == 2 && std::strcmp(argv[1], "--names") == 0) {
    return ListNames();
  } else if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    StdOutPrintf("%s", kVersion);
    return 0;
  } else if (argc > 1 && argv[1][0] == '-') {
    StdOutPrintf("veltrax-ports: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  const int names = argc - first;
  if (names > 1) {
    StdOutPrintf("%s", kUsage);
    return 2;
  }
  return names == 0 ? ListPorts() : CheckName(argv[first]);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = Run(argc, argv);
  return StdOutFailed() ? 4 : code;
}
