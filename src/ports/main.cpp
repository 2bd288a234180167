// veltrax-ports: which device a port name opens and whether it would open,
// or, without a name, the serial ports present.  It opens no device and
// changes nothing.
//
// Exit codes: 0 when the port would open (and after a listing), 1 when it
// would not, 2 for a bad command line or a name the terminal does not take.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "ports/port_report.h"
#include "startup/port_specification.h"

namespace {

constexpr const char kUsage[] =
    "usage: veltrax-ports [NAME]\n"
    "  NAME (COM1, ttyUSB0, COM1:9600,N,8,1, ...): the device the name opens in veltrax, and whether it would\n"
    "  open, or why not.  Without NAME: the serial ports present and the VELTRAX_<NAME> variables in force.\n";

constexpr std::size_t kListMax = 64;
PortListing Listing[kListMax];  // a few hundred kilobytes: kept off the stack

int ListPorts() {
  const std::size_t total = ListSerialPorts(Listing, kListMax);
  ReportListing(Listing, total < kListMax ? total : kListMax, total);
  return 0;
}

// The settings after the colon, when there are any, as veltrax would take
// them: false (and why, said) when it would show its usage text for them.
bool SettingsTaken(const char* typed) {
  if (std::strchr(typed, ':') == nullptr) return true;
  char text[256];
  std::snprintf(text, sizeof text, "%s", typed);  // the caller has checked that it fits
  PortSpec parsed{};
  const USHORT field =
      ParsePortSpec(text, parsed.deviceName, &parsed.bitRate, &parsed.parity, &parsed.dataBits, &parsed.stopBits);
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
  if (!SettingsTaken(typed)) return 2;
  static PortSurvey survey;  // kept off the stack, as the listing
  if (!SurveyPort(name, &survey)) {
    StdOutPrintf("%s: the path it leads to is too long\n", typed);
    return 1;
  }
  const std::size_t typedName = std::strcspn(typed, ":");
  char shown[kDeviceNameMax + 1];
  std::memcpy(shown, typed, typedName);  // fits: the name was at most kDeviceNameMax characters
  shown[typedName] = '\0';
  ReportSurvey(shown, name, survey);
  return survey.state == PortState::Opens ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    StdOutPrintf("%s", kUsage);
    return argc == 2 ? 0 : 2;
  }
  return argc == 1 ? ListPorts() : CheckName(argv[1]);
}
