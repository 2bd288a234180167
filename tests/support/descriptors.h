// SPDX-License-Identifier: MIT
// The descriptors this process holds, for tests that check a failed call
// left none open behind it.
#pragma once

namespace vtest {

// How many descriptors the process has open now (the entries of
// /proc/self/fd, the one reading them included); -1 when that cannot be
// read.  Only the difference between two counts means anything.
int OpenDescriptorCount();

}  // namespace vtest
