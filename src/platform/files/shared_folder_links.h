// SPDX-License-Identifier: MIT
// Opening a file by a name in a shared folder: the rule the kernel applies
// when fs.protected_symlinks is on, applied here whatever that setting.
// Internal to the platform layer.
//
// A sticky folder every user may write to (the system's temporary folder)
// lets anyone plant a symbolic link there, under a name another user is
// about to open or on the way to it, so that the open writes wherever the
// link points.  A link in such a folder is followed only when it belongs to
// the user opening it (the effective user) or to the folder's owner;
// otherwise the open fails with EACCES, as the kernel's own check fails it.
// That holds for every link the path goes through, the last part's and
// those of the folders on the way (at most 40, as the kernel follows), and
// the links of /proc are the kernel's, followed by it.  The path is walked
// a part at a time, each opened as itself (O_PATH, O_NOFOLLOW) within the
// folder the walk stands in, and a link is read through the descriptor
// that was checked, so what is checked is what is followed.  An accepted
// link at the end is followed before the flags apply: O_CREAT | O_EXCL
// creates the file a link to a missing one names, as a plain open
// without O_EXCL would (the kernel would refuse the link itself).
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>

namespace platform {

// open(path, flags, mode) under the rule above: the descriptor, or -1 with
// errno (EACCES for a link the rule refuses).
int OpenRefusingPlantedLinks(const char* path, int flags, mode_t mode);

}  // namespace platform
