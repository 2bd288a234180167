// SPDX-License-Identifier: MIT
#include "platform/port_survey/port_survey.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port_survey/port_check.h"
#include "platform/port_survey/stream_probe.h"
#include "platform/serial_driver/device_names.h"

namespace {

// Which rule gave a device path (device_names.h tries them in this order).
PortRule RuleFor(const char* name) {
  char var[32];
  std::snprintf(var, sizeof var, "VELTRAX_%s", name);  // the name is at most 8 characters here
  const char* value = std::getenv(var);
  // A variable set to an empty string counts as unset, so the name's own shape decides.
  if (value != nullptr && value[0] != '\0') return PortRule::Environment;
  // SurveyPort calls this only for a name some rule resolved, so whatever does not start with COM
  // is taken for the TTY form: COM3 gives ComNumber, TTYUSB0 gives TtyName.
  return std::strncmp(name, "COM", 3) == 0 ? PortRule::ComNumber : PortRule::TtyName;
}

// A stream port's far end, tried (port_survey.h); devices are left alone.
void ReachStream(PortSurvey* survey) {
  platform::StreamProbe probe{};
  switch (survey->kind) {
    case PortKind::Network:
    case PortKind::RawTcp:
      platform::ProbeTcpStream(survey->host, survey->netPort, survey->kind == PortKind::Network, kServerProbeMs,
                               kServerListenMs, &probe);
      break;
    case PortKind::UnixSocket: platform::ProbeUnixStream(survey->socketPath, kServerListenMs, &probe); break;
    default: return;
  }
  survey->serverTried = true;
  survey->hostUnknown = probe.reach == platform::StreamReach::UnknownHost;
  survey->error = probe.error;
  survey->telnet = probe.telnet;
  survey->dataWaiting = probe.dataWaiting;
  survey->queueFull = probe.queueFull;
  std::snprintf(survey->said, sizeof survey->said, "%s", probe.said);  // the same size
  // The state is Opens on entry and stays so unless a branch changes it; a UNIX listener with a
  // full queue counts as Listens, so it keeps Opens with queueFull set.
  if (probe.reach != platform::StreamReach::Listens) {
    survey->state = PortState::NoServer;
  } else if (probe.hungUp) {
    // Tested before the option, so a server that says why and hangs up is ServerRefused even when
    // it offered no COM port option.
    survey->state = PortState::ServerRefused;
  } else if (survey->kind == PortKind::Network && probe.spoke && !(probe.telnet && probe.comPortOption)) {
    // A plain-text greeting leaves telnet false and lands here; negotiation that includes DO 44
    // sets both flags and keeps Opens.
    survey->state = PortState::NoComPortOption;
  } else if (survey->kind == PortKind::Network && !probe.spoke) {
    survey->serverSilent = true;
  }
}

}  // namespace

bool SurveyPort(const char* name, PortSurvey* survey) {
  const auto r = platform::ResolveDeviceName(name, platform::kDeviceDirectory, survey->path, sizeof survey->path);
  if (r == platform::NameResolution::TooLong) return false;
  if (r == platform::NameResolution::NoDevice) {
    platform::CheckPortPath(survey);  // the empty path: every field at its start
    survey->rule = PortRule::NoRule;
    survey->state = PortState::NoSuchName;
    return true;
  }
  survey->rule = r == platform::NameResolution::AsTyped ? PortRule::AsTyped : RuleFor(name);
  platform::CheckPortPath(survey);
  // Opens means a stream path was well formed, so its address fields are filled before the
  // connection is tried.
  if (survey->state == PortState::Opens) ReachStream(survey);
  return true;
}
