// SPDX-License-Identifier: MIT
// The look at one device path behind SurveyPort and ListSerialPorts
// (port_survey.h): what it is, whether this user may open it, who holds it.
// Internal to the platform layer.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include "platform/port_survey/survey_record.h"

namespace platform {

// Fills every field of survey but path and rule (which the caller has set)
// for the path in survey->path.
void CheckPortPath(PortSurvey* survey);

}  // namespace platform
