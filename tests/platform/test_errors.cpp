// SPDX-License-Identifier: MIT
// Result codes: every code has its name, and a path that cannot be opened
// gives the same code whichever service opens it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/text_stream.h"
#include "support/temp_dir.h"

namespace {

TEST(Errors, EveryCodeHasItsOwnName) {
  const USHORT codes[] = {ERROR_INVALID_FUNCTION,  ERROR_FILE_NOT_FOUND,    ERROR_TOO_MANY_OPEN_FILES,
                          ERROR_ACCESS_DENIED,     ERROR_INVALID_HANDLE,    ERROR_WRITE_FAULT,
                          ERROR_READ_FAULT,        ERROR_SHARING_VIOLATION, ERROR_NOT_SUPPORTED,
                          ERROR_INVALID_PARAMETER, ERROR_OPEN_FAILED,       ERROR_INVALID_CATEGORY,
                          ERROR_SEM_TIMEOUT,       ERROR_NOT_READY};
  std::set<std::string> names{ErrorName(0)};
  for (const USHORT code : codes) {
    const std::string name = ErrorName(code);
    EXPECT_EQ(name.rfind("ERROR_", 0), 0u) << code;
    EXPECT_NE(name, "ERROR_UNKNOWN") << code;
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
  }
  EXPECT_STREQ(ErrorName(0), "NO_ERROR");
  EXPECT_STREQ(ErrorName(ERROR_SEM_TIMEOUT), "ERROR_SEM_TIMEOUT");
  EXPECT_STREQ(ErrorName(999), "ERROR_UNKNOWN");
}

// A file to read (an upload's source) and a file to write (a capture or
// receive target) that cannot be opened for the same reason get the same
// code from DosOpen and from the text-stream open.
TEST(Errors, DosOpenAndStreamOpenAgreeOnWhyAPathFails) {
  vtest::TempDir dir;
  const std::string longName(300, 'n');  // one component longer than any file system takes
  const std::string paths[] = {dir.Path("missing"), dir.Path(longName), dir.Path("missing/below")};
  for (const std::string& path : paths) {
    // Each names a file that is not there, as far as the user can tell.
    HFILE h = 0;
    USHORT action = 0;
    const USHORT viaDosOpen = DosOpen(path.c_str(), &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0);
    FileStream stream{};
    const USHORT viaStream = StreamOpen(path.c_str(), StreamMode::Binary, &stream);
    EXPECT_STREQ(ErrorName(viaStream), "ERROR_FILE_NOT_FOUND") << path.substr(dir.Path("").size());
    EXPECT_STREQ(ErrorName(viaDosOpen), ErrorName(viaStream)) << path.substr(dir.Path("").size());
  }
}

}  // namespace
