/*
 * Resolves a port name to a path, has CheckPortPath judge that path, then probes the server when a
 * network or stream path came out as Opens. RuleFor separately works out which rule produced the
 * path, for the report only.
 */
#include "platform/serial_driver/port_survey.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/net_device.h"
#include "platform/serial_driver/port_check.h"

namespace {

// Which rule gave a device path (device_names.h tries them in this order).
PortRule RuleFor(const char* name) {
  char var[32];
  std::snprintf(var, sizeof var, "VELTRAX_%s", name);  // the name is at most 8 characters here
  const char* value = std::getenv(var);
  // An empty variable counts as unset: with VELTRAX_COM3 empty, COM3 reports ComNumber, not
  // Environment.
  if (value != nullptr && value[0] != '\0') return PortRule::Environment;
  return std::strncmp(name, "COM", 3) == 0 ? PortRule::ComNumber : PortRule::TtyName;
}

}  // namespace

bool SurveyPort(const char* name, PortSurvey* survey) {
  const auto r = platform::ResolveDeviceName(name, platform::kDeviceDirectory, survey->path, sizeof survey->path);
  if (r == platform::NameResolution::TooLong) return false;
  if (r == platform::NameResolution::NoDevice) {
    platform::CheckPortPath(survey);  // the empty path: every field at its start
    survey->rule = PortRule::NoRule;
    // Set after CheckPortPath, which leaves its own verdict in state.
    survey->state = PortState::NoSuchName;
    return true;
  }
  survey->rule = r == platform::NameResolution::AsTyped ? PortRule::AsTyped : RuleFor(name);
  platform::CheckPortPath(survey);
  const bool stream = survey->kind == PortKind::Stream;
  // A path already judged unusable keeps its reason and is never probed, so serverTried is set
  // only after a real attempt.
  if ((survey->kind == PortKind::Network || stream) && survey->state == PortState::Opens) {
    const platform::ServerReach reach = stream ? platform::ProbeStream(survey->path, kServerProbeMs)
                                               : platform::ProbeServer(survey->path, kServerProbeMs);
    survey->serverTried = true;
    survey->hostUnknown = reach == platform::ServerReach::UnknownHost;
    // An answering server leaves Opens standing.
    if (reach != platform::ServerReach::Answers) survey->state = PortState::NoServer;
  }
  return true;
}
