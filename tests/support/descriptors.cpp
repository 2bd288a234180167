// SPDX-License-Identifier: MIT
#include "support/descriptors.h"

#include <dirent.h>

namespace vtest {

int OpenDescriptorCount() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);  // a directory stream just read closes without fail
  return n;
}

}  // namespace vtest
