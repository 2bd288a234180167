// Opening a file by a name in a shared folder: the rule the kernel applies
// when fs.protected_symlinks is on, applied here whatever that setting.
// Internal to the platform layer.
//
// A sticky folder every user may write to (the system's temporary folder)
// lets anyone plant a symbolic link under a name another user is about to
// open, so that the open writes wherever the link points.  There a final
// symbolic link is followed only when it belongs to the user opening it
// (the effective user) or to the folder's owner; otherwise the open fails
// with EACCES, as the kernel's own check fails it.  Anywhere else, and for
// anything that is no link, it is a plain open.  The folder is opened once
// and the name opened inside it, so the check and the open see the same
// folder; in such a folder only a link's owner (or the folder's) can
// replace it, so a link found acceptable stays the one that is followed.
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
