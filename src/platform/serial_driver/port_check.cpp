#include "platform/serial_driver/port_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/serial_driver/port_holders.h"
#include "platform/serial_driver/tty_sysfs.h"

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

// What the device is, the first reason it would not open, or Opens.
PortState StateOf(const struct stat& st, PortSurvey* survey) {
  if (!S_ISCHR(st.st_mode) || !IsTerminalDevice(st.st_rdev, survey->driver, sizeof survey->driver))
    return PortState::NotTerminal;
  // The hardware's driver says more than the tty layer's name for it.
  HardwareDriverOf(st.st_rdev, survey->driver, sizeof survey->driver);  // none: the tty driver's name stays
  if (HasNoUart(st.st_rdev)) return PortState::NoUart;
  FindPortHolders(st, survey);
  DescribeGroup(st, survey);
  if (access(survey->path, R_OK | W_OK) != 0) {
    if (errno == EACCES || errno == EPERM) return PortState::NoAccess;
    survey->error = errno;
    return PortState::Missing;
  }
  for (int i = 0; i < survey->holderCount; ++i)
    if (survey->holders[i].locks) return PortState::Held;
  return survey->exclusiveFlag ? PortState::Held : PortState::Opens;
}

}  // namespace

void CheckPortPath(PortSurvey* survey) {
  survey->device[0] = '\0';
  survey->state = PortState::Missing;
  survey->error = 0;
  survey->driver[0] = '\0';
  survey->group[0] = '\0';
  survey->groupGrants = false;
  survey->memberElsewhere = false;
  survey->exclusiveFlag = false;
  survey->holderCount = 0;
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
