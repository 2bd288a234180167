// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/port_survey/port_check.h"
#include "platform/port_survey/port_survey.h"
#include "platform/serial_driver/device_names.h"

extern char** environ;

namespace {

struct Listing {
  PortListing* entries;
  std::size_t max;
  std::size_t count;  // found so far, also those that did not fit
};

// Orders names with their numbers by value: ttyUSB2 before ttyUSB10.
int NaturalCompare(const char* a, const char* b) {
  while (*a != '\0' && *b != '\0') {
    if (*a >= '0' && *a <= '9' && *b >= '0' && *b <= '9') {
      const unsigned long x = std::strtoul(a, const_cast<char**>(&a), 10);
      const unsigned long y = std::strtoul(b, const_cast<char**>(&b), 10);
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
    ++a;
    ++b;
  }
  return (*a != '\0') - (*b != '\0');
}

int ComparePaths(const void* a, const void* b) {
  return NaturalCompare(static_cast<const PortListing*>(a)->survey.path,
                        static_cast<const PortListing*>(b)->survey.path);
}

// A new entry, or nullptr when the list is full (it is counted all the same).
PortListing* NextEntry(Listing* list) {
  const std::size_t at = list->count++;
  if (at >= list->max) return nullptr;
  PortListing* e = &list->entries[at];
  e->name[0] = '\0';
  e->source[0] = '\0';
  e->unusable = false;
  return e;
}

// Sorts by path the entries added since first that fit in the list.
void SortFrom(Listing* list, std::size_t first) {
  const std::size_t end = list->count < list->max ? list->count : list->max;
  if (first < end) std::qsort(&list->entries[first], end - first, sizeof(PortListing), ComparePaths);
}

bool SameDevice(const char* a, const char* b) {
  struct stat x {
  }, y{};
  return stat(a, &x) == 0 && stat(b, &y) == 0 && x.st_rdev == y.st_rdev && S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode);
}

// The first port name that leads to the device: COMn for ttyS<n-1>, then the
// device's own name (TTY... rule), each tried by the rules themselves, so a
// VELTRAX_COMn that points elsewhere is seen.
void NameToGive(const char* base, PortListing* e) {
  char candidates[2][16];
  int n = 0;
  if (std::strncmp(base, "ttyS", 4) == 0) {
    std::snprintf(candidates[n++], sizeof candidates[0], "COM%lu", std::strtoul(base + 4, nullptr, 10) + 1);
  }
  std::snprintf(candidates[n], sizeof candidates[0], "%.15s", base);
  for (char* p = candidates[n]; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  ++n;
  for (int i = 0; i < n; ++i) {
    char path[kSurveyPathMax];
    if (platform::ResolveDeviceName(candidates[i], platform::kDeviceDirectory, path, sizeof path) !=
        platform::NameResolution::Device)
      continue;
    if (!SameDevice(path, e->survey.path)) continue;
    // The TTY rule ignores case: the device's own spelling reads best.
    std::snprintf(e->name, sizeof e->name, "%.15s", i == n - 1 ? base : candidates[i]);
    return;
  }
}

bool IsDeviceOfKind(const char* name, const char* prefix) {
  const std::size_t len = std::strlen(prefix);
  if (std::strncmp(name, prefix, len) != 0 || name[len] == '\0') return false;
  for (const char* p = name + len; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

void AddDevices(Listing* list, const char* prefix) {
  DIR* dir = opendir(platform::kDeviceDirectory);
  if (dir == nullptr) return;  // no /dev: no devices
  const std::size_t first = list->count;
  for (const dirent* d = readdir(dir); d != nullptr; d = readdir(dir)) {
    if (!IsDeviceOfKind(d->d_name, prefix)) continue;
    PortSurvey probe{};
    std::snprintf(probe.path, sizeof probe.path, "%s/%s", platform::kDeviceDirectory, d->d_name);
    probe.rule = PortRule::TtyName;
    platform::CheckPortPath(&probe);
    // Only terminal devices with something behind them are ports: a node
    // no driver serves (ttyS1 where the driver made only ttyS0) is none.
    if (probe.state == PortState::Missing || probe.state == PortState::NoUart || probe.state == PortState::WontOpen ||
        probe.state == PortState::NotTerminal)
      continue;
    PortListing* e = NextEntry(list);
    if (e == nullptr) continue;
    e->survey = probe;
    NameToGive(d->d_name, e);
    if (e->name[0] != '\0')
      e->survey.rule = std::strncmp(e->name, "COM", 3) == 0 ? PortRule::ComNumber : PortRule::TtyName;
  }
  closedir(dir);  // read only
  SortFrom(list, first);
}

void AddStableLinks(Listing* list) {
  constexpr const char* kById = "/dev/serial/by-id";
  DIR* dir = opendir(kById);
  if (dir == nullptr) return;  // no adapter plugged in (udev makes the folder with the first one)
  const std::size_t first = list->count;
  for (const dirent* d = readdir(dir); d != nullptr; d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    PortListing* e = NextEntry(list);
    if (e == nullptr) continue;
    std::snprintf(e->survey.path, sizeof e->survey.path, "%s/%s", kById, d->d_name);  // a cut name fails its look
    std::snprintf(e->source, sizeof e->source, "%s", e->survey.path);
    e->survey.rule = PortRule::Environment;
    platform::CheckPortPath(&e->survey);
  }
  closedir(dir);  // read only
  SortFrom(list, first);
}

void AddMappings(Listing* list) {
  constexpr std::size_t kPrefix = sizeof("VELTRAX_") - 1;
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) {
    const char* eq = std::strchr(*v, '=');
    if (eq == nullptr || std::strncmp(*v, "VELTRAX_", kPrefix) != 0 || eq[1] == '\0') continue;
    const char* name = *v + kPrefix;
    const std::size_t len = static_cast<std::size_t>(eq - name);
    PortListing* e = NextEntry(list);
    if (e == nullptr) continue;
    std::snprintf(e->source, sizeof e->source, "%.*s", static_cast<int>(eq - *v), *v);
    char shape[16];
    const int n = std::snprintf(shape, sizeof shape, "%.*s", static_cast<int>(len), name);
    e->unusable = n < 0 || static_cast<std::size_t>(n) >= sizeof shape || !platform::IsDeviceNameShape(shape);
    if (!e->unusable) std::snprintf(e->name, sizeof e->name, "%s", shape);
    std::snprintf(e->survey.path, sizeof e->survey.path, "%s", eq + 1);  // a cut path fails its look
    e->survey.rule = PortRule::Environment;
    platform::CheckPortPath(&e->survey);
  }
}

}  // namespace

std::size_t ListSerialPorts(PortListing* entries, std::size_t max) {
  Listing list{entries, max, 0};
  AddDevices(&list, "ttyS");
  AddDevices(&list, "ttyUSB");
  AddDevices(&list, "ttyACM");
  AddStableLinks(&list);
  AddMappings(&list);
  return list.count;
}
