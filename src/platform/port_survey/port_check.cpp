// SPDX-License-Identifier: MIT
#include "platform/port_survey/port_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port_survey/port_holders.h"
#include "platform/port_survey/stream_paths.h"
#include "platform/port_survey/tty_sysfs.h"
#include "platform/serial_driver/device_names.h"
#include "platform/serial_driver/serial_device.h"

namespace platform {
namespace {

bool InThisLogin(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)  // n < 0 (more than 256 groups): none found here
    if (groups[i] == gid) return true;
  return false;
}

// Whether the group database lists this user in the group (as a member or
// by the user's own group).
bool ListedInGroup(const struct group& gr) {
  char buffer[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  if (pw.pw_gid == gr.gr_gid) return true;
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (std::strcmp(*m, pw.pw_name) == 0) return true;
  return false;
}

void DescribeGroup(const struct stat& st, PortSurvey* survey) {
  survey->groupGrants = (st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0;
  char buffer[16384];
  struct group gr {};
  struct group* found = nullptr;
  if (getgrgid_r(st.st_gid, &gr, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    std::snprintf(survey->group, sizeof survey->group, "%u", static_cast<unsigned>(st.st_gid));
    return;
  }
  std::snprintf(survey->group, sizeof survey->group, "%s", gr.gr_name);  // a longer name is cut: it only labels
  survey->memberElsewhere = !InThisLogin(st.st_gid) && ListedInGroup(gr);
}

void ResolveLinks(PortSurvey* survey) {
  char* real = realpath(survey->path, nullptr);
  if (real == nullptr) return;                                       // leads nowhere: device stays empty
  std::snprintf(survey->device, sizeof survey->device, "%s", real);  // path fits, its resolution nearly always
  std::free(real);
}

// The class of the mode that applies to this user, as the kernel picks it:
// the owner's bits for the owner, else the group's for a member, else the
// others'.
AccessClass ClassFor(const struct stat& st) {
  if (geteuid() == st.st_uid) return AccessClass::Owner;
  return InThisLogin(st.st_gid) ? AccessClass::Group : AccessClass::Other;
}

// Whether this process has a controlling terminal: the tty_nr field of
// /proc/self/stat, the fifth after the command name's closing parenthesis.
bool HasControllingTerminal() {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return true;  // nothing to tell by: taken as having one
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);  // read only
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  int ttyNr = 0;
  if (end == nullptr || std::sscanf(end + 1, " %*c %*d %*d %*d %d", &ttyNr) != 1) return true;
  return ttyNr != 0;
}

// Whether a driver serves the character device number: the kernel gives
// each such device a /sys/dev/char entry; without /sys nothing tells.
bool DriverServes(dev_t device) {
  if (access("/sys/dev/char", F_OK) != 0) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u", major(device), minor(device));
  return access(path, F_OK) == 0;
}

// What the path is when it is no terminal device.
PortKind KindOfOther(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return PortKind::File;
  if (S_ISDIR(st.st_mode)) return PortKind::Directory;
  if (S_ISFIFO(st.st_mode)) return PortKind::Fifo;
  if (S_ISSOCK(st.st_mode)) return PortKind::Socket;
  if (S_ISBLK(st.st_mode)) return PortKind::BlockDevice;
  return DriverServes(st.st_rdev) ? PortKind::OtherDevice : PortKind::NoDriver;
}

// Whether this user may read and write the path; NoAccess (with the class
// of the mode that denies it) or Missing when not.
bool MayReadAndWrite(const struct stat& st, PortSurvey* survey, PortState* refused) {
  if (access(survey->path, R_OK | W_OK) == 0) return true;
  if (errno == EACCES || errno == EPERM) {
    DescribeGroup(st, survey);
    survey->accessClass = ClassFor(st);
    *refused = PortState::NoAccess;
  } else {
    survey->error = errno;
    *refused = PortState::Missing;
  }
  return false;
}

// The state of a terminal device: /dev/tty and /dev/ptmx apart, the first
// reason it would not open, or Opens.
PortState TerminalState(const struct stat& st, PortSurvey* survey) {
  survey->ptySlave = PtySlaveIndex(st.st_rdev) >= 0;
  PortState refused = PortState::Opens;
  if (st.st_rdev == makedev(5, 0)) {
    survey->kind = PortKind::ControllingTerminal;
    survey->hasTerminal = HasControllingTerminal();
    if (!survey->hasTerminal) return PortState::WontOpen;  // the open fails with ENXIO
    return MayReadAndWrite(st, survey, &refused) ? PortState::Opens : refused;
  }
  if (st.st_rdev == makedev(5, 2)) {  // its openers share nothing: no holders to look for
    survey->kind = PortKind::PtyMultiplexer;
    return MayReadAndWrite(st, survey, &refused) ? PortState::Opens : refused;
  }
  // The hardware's driver says more than the tty layer's name for it.
  HardwareDriverOf(st.st_rdev, survey->driver, sizeof survey->driver);  // none: the tty driver's name stays
  if (HasNoUart(st.st_rdev)) return PortState::NoUart;
  FindPortHolders(st, survey);
  DescribeGroup(st, survey);
  if (!MayReadAndWrite(st, survey, &refused)) return refused;
  for (int i = 0; i < survey->holderCount; ++i)
    if (survey->holders[i].locks) return PortState::Held;
  return survey->exclusiveFlag ? PortState::Held : PortState::Opens;
}

// What the device is, the first reason it would not open, or Opens.
PortState StateOf(const struct stat& st, PortSurvey* survey) {
  if (S_ISCHR(st.st_mode) && IsTerminalDevice(st.st_rdev, survey->driver, sizeof survey->driver))
    return TerminalState(st, survey);
  survey->kind = KindOfOther(st);
  switch (survey->kind) {
    case PortKind::Directory:
    case PortKind::Fifo:
    case PortKind::Socket:
    case PortKind::NoDriver: return PortState::WontOpen;
    default: break;
  }
  PortState refused = PortState::NotTerminal;
  return MayReadAndWrite(st, survey, &refused) ? PortState::NotTerminal : refused;
}

// A stream port's kind and where it leads; WontOpen when the path is not
// well formed.
void CheckStreamPath(PortSurvey* survey) {
  bool formed = false;
  switch (StreamKindOf(survey->path)) {
    case StreamKind::UnixSocket: {
      survey->kind = PortKind::UnixSocket;
      const char* socketPath = UnixSocketPathOf(survey->path);
      formed = socketPath != nullptr;
      if (formed) std::snprintf(survey->socketPath, sizeof survey->socketPath, "%s", socketPath);  // fits: checked
      break;
    }
    case StreamKind::RawTcp:
    case StreamKind::Rfc2217:
    case StreamKind::None:
      survey->kind = StreamKindOf(survey->path) == StreamKind::RawTcp ? PortKind::RawTcp : PortKind::Network;
      formed = SplitTcpStreamPath(survey->path, survey->host, sizeof survey->host, &survey->netPort);
      if (!formed) survey->host[0] = '\0';
      break;
  }
  survey->state = formed ? PortState::Opens : PortState::WontOpen;
}

}  // namespace

void CheckPortPath(PortSurvey* survey) {
  survey->device[0] = '\0';
  survey->state = PortState::Missing;
  survey->error = 0;
  survey->kind = PortKind::Terminal;
  survey->ptySlave = false;
  survey->hasTerminal = false;
  survey->driver[0] = '\0';
  survey->accessClass = AccessClass::Other;
  survey->group[0] = '\0';
  survey->groupGrants = false;
  survey->memberElsewhere = false;
  survey->exclusiveFlag = false;
  survey->holderCount = 0;
  survey->hidden = false;
  survey->host[0] = '\0';
  survey->netPort = 0;
  survey->socketPath[0] = '\0';
  survey->serverTried = false;
  survey->hostUnknown = false;
  survey->telnet = false;
  survey->serverSilent = false;
  survey->dataWaiting = false;
  survey->queueFull = false;
  survey->said[0] = '\0';
  if (survey->path[0] == '\0') return;  // no path: nothing to look at
  if (StreamKindOf(survey->path) != StreamKind::None) {
    CheckStreamPath(survey);
    return;
  }
  struct stat st {};
  if (stat(survey->path, &st) != 0) {
    survey->error = errno;
    survey->state = errno == EACCES ? PortState::NoAccess : PortState::Missing;
    return;
  }
  ResolveLinks(survey);
  survey->state = StateOf(st, survey);
}

}  // namespace platform
