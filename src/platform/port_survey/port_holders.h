// SPDX-License-Identifier: MIT
// Who has a device open or locked, and whether its exclusive-use flag is
// set, found without opening it.  Internal to the platform layer.
//
// Locks come from /proc/locks, which every user may read: an flock on the
// device's inode names its holder's PID.  Openers come from the descriptors
// in /proc/PID/fd, which a user sees only for processes of their own (root
// for all).  The exclusive-use flag (TIOCEXCL) is read through a copy of an
// opener's descriptor (pidfd_getfd, allowed where the user may trace the
// process); the copy is closed again while the opener still has the device,
// so neither the line nor its settings change.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/stat.h>

#include "platform/port_survey/survey_record.h"

namespace platform {

// Fills survey->holders (those that lock the device first), holderCount and
// exclusiveFlag for the device st describes.
void FindPortHolders(const struct stat& st, PortSurvey* survey);

}  // namespace platform
