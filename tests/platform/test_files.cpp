// SPDX-License-Identifier: MIT
// Regular files through DosOpen/DosRead/DosWrite/DosClose: open actions,
// access, sharing locks, complete reads and writes, nothing left open after
// a failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/serial_driver/com_driver.h"
#include "platform/files/files.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace {

using vtest::OpenDescriptorCount;

constexpr USHORT kOpenExisting = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr USHORT kCreateOrReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr USHORT kCreateOnly = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
constexpr USHORT kCreateOrOpen = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;

struct Opened {
  USHORT rc;
  HFILE handle;
  USHORT action;
};

Opened Open(const std::string& path, USHORT flags, USHORT mode) {
  Opened o{0, 0, 0};
  o.rc = DosOpen(path.c_str(), &o.handle, &o.action, 0, 0, flags, mode, 0);
  return o;
}

class Files : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  std::string existing = dir.Path("existing");
  std::string missing = dir.Path("missing");
  void SetUp() override { vtest::WriteFile(existing, "old contents"); }
};

TEST_F(Files, OpenActionsTable) {
  struct Case {
    const char* what;
    bool fileExists;
    USHORT flags;
    bool opens;
    USHORT action;
    const char* contentsAfter;  // nullptr: the file must not exist afterwards
  };
  const Case cases[] = {
      {"open-if-exists, present", true, kOpenExisting, true, 1, "old contents"},
      {"open-if-exists, absent", false, kOpenExisting, false, 0, nullptr},
      {"create/replace, present", true, kCreateOrReplace, true, 3, ""},
      {"create/replace, absent", false, kCreateOrReplace, true, 2, ""},
      {"create-only, present", true, kCreateOnly, false, 0, "old contents"},
      {"create-only, absent", false, kCreateOnly, true, 2, ""},
      {"create/open, present", true, kCreateOrOpen, true, 1, "old contents"},
  };
  for (const Case& c : cases) {
    std::string name = "t";
    name += std::to_string(&c - cases);  // not operator+: GCC 12 warns falsely on it at -O2
    const std::string path = dir.Path(name);
    if (c.fileExists) vtest::WriteFile(path, "old contents");
    const int before = OpenDescriptorCount();
    const Opened o = Open(path, c.flags, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE);
    EXPECT_EQ(o.rc == 0, c.opens) << c.what << " rc " << o.rc;
    if (o.rc == 0) {
      EXPECT_GE(o.handle, 3) << c.what;
      EXPECT_EQ(o.action, c.action) << c.what;
      EXPECT_EQ(DosClose(o.handle), 0) << c.what;
    }
    EXPECT_EQ(OpenDescriptorCount(), before) << c.what << ": a descriptor was left open";
    if (c.contentsAfter == nullptr) {
      EXPECT_FALSE(vtest::FileExists(path)) << c.what;
    } else {
      EXPECT_EQ(vtest::ReadFile(path), c.contentsAfter) << c.what;
    }
  }
}

TEST_F(Files, ReadsAreShortOnlyAtTheEndAndWritesAreComplete) {
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 8));
  const Opened w = Open(dir.Path("big"), kCreateOrReplace, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE);
  ASSERT_EQ(w.rc, 0);
  USHORT n = 0;
  ASSERT_EQ(DosWrite(w.handle, big.data(), 60000, &n), 0);
  EXPECT_EQ(n, 60000);
  ASSERT_EQ(DosWrite(w.handle, big.data() + 60000, 10000, &n), 0);
  EXPECT_EQ(n, 10000);
  ASSERT_EQ(DosClose(w.handle), 0);
  EXPECT_EQ(vtest::ReadFile(dir.Path("big")), big);

  const Opened r = Open(dir.Path("big"), kOpenExisting, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE);
  ASSERT_EQ(r.rc, 0);
  std::string back(70000, '\0');
  ASSERT_EQ(DosRead(r.handle, back.data(), 65000, &n), 0);
  EXPECT_EQ(n, 65000);
  ASSERT_EQ(DosRead(r.handle, back.data() + 65000, 65000, &n), 0);
  EXPECT_EQ(n, 5000);  // short: the end of the file
  EXPECT_EQ(back, big);
  ASSERT_EQ(DosRead(r.handle, back.data(), 100, &n), 0);
  EXPECT_EQ(n, 0);  // after the end
  // Read-only access: writing is refused and reported with a zero count.
  n = 99;
  EXPECT_NE(DosWrite(r.handle, "x", 1, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DosClose(r.handle), 0);
  EXPECT_NE(DosClose(r.handle), 0);  // already closed
  EXPECT_NE(DosRead(r.handle, back.data(), 1, &n), 0);

  const Opened wo = Open(existing, kOpenExisting, OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE);
  ASSERT_EQ(wo.rc, 0);
  EXPECT_NE(DosRead(wo.handle, back.data(), 1, &n), 0);
  EXPECT_EQ(DosClose(wo.handle), 0);
}

// Which second open a first open lets in, within this process and from
// another one: an access that meets a deny, or a deny that meets an
// access, is refused; readers pass a deny-write holder.
TEST_F(Files, SharingModes) {
  constexpr USHORT RO = OPEN_ACCESS_READONLY;
  constexpr USHORT WO = OPEN_ACCESS_WRITEONLY;
  constexpr USHORT RW = OPEN_ACCESS_READWRITE;
  constexpr USHORT DRW = OPEN_SHARE_DENYREADWRITE;
  constexpr USHORT DW = OPEN_SHARE_DENYWRITE;
  constexpr USHORT DR = OPEN_SHARE_DENYREAD;
  constexpr USHORT DN = OPEN_SHARE_DENYNONE;
  struct Case {
    USHORT first;
    USHORT second;
    bool secondOpens;
  };
  const Case cases[] = {
      {RW | DRW, RW | DRW, false}, {RW | DRW, RO | DN, false}, {RW | DRW, RW | DN, false},
      {RW | DW, RW | DW, false},  // a second capture of the same file
      {RW | DW, RW | DN, false},   {RW | DW, WO | DN, false},  {RW | DW, RW | DRW, false},
      {RW | DW, RO | DN, true},  // an upload of the live capture file
      {RW | DW, RO | DW, false},   {RO | DW, RO | DW, true},   {RO | DN, RW | DW, true},
      {RW | DN, RO | DW, false},  // would deny writing to a writer already there
      {RO | DN, RO | DRW, false},  {RW | DN, RW | DN, true},   {RW | DR, WO | DN, true},
      {RW | DR, RO | DN, false},   {WO | DN, RO | DN, true},
  };
  for (const Case& c : cases) {
    const Opened first = Open(existing, kOpenExisting, c.first);
    ASSERT_EQ(first.rc, 0);
    const int before = OpenDescriptorCount();
    const Opened second = Open(existing, kOpenExisting, c.second);
    EXPECT_EQ(second.rc == 0, c.secondOpens) << std::hex << c.first << " then " << c.second;
    if (second.rc == 0) {
      EXPECT_EQ(DosClose(second.handle), 0);
    } else {
      EXPECT_EQ(second.rc, ERROR_SHARING_VIOLATION);
      EXPECT_EQ(OpenDescriptorCount(), before);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const Opened o = Open(existing, kOpenExisting, c.second);
      _exit(o.rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.secondOpens)
        << "other process: " << std::hex << c.first << " then " << c.second;
    EXPECT_EQ(DosClose(first.handle), 0);
  }
}

// Replacing a file that another opener holds must fail without emptying it.
TEST_F(Files, RefusedReplaceLeavesTheFileAlone) {
  for (USHORT share : {OPEN_SHARE_DENYREADWRITE, OPEN_SHARE_DENYWRITE}) {
    const Opened holder = Open(existing, kOpenExisting, OPEN_ACCESS_READWRITE | share);
    ASSERT_EQ(holder.rc, 0);
    const Opened replace = Open(existing, kCreateOrReplace, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE);
    EXPECT_EQ(replace.rc, ERROR_SHARING_VIOLATION) << std::hex << share;
    EXPECT_EQ(vtest::ReadFile(existing), "old contents");
    EXPECT_EQ(DosClose(holder.handle), 0);
  }
}

// Only an open that cannot create looks for a device: a capture or receive
// file named like a mapped port is still a file of that name.
TEST_F(Files, CreatingOpensNeverResolveDeviceNames) {
  ASSERT_EQ(setenv("VELTRAX_CAPT", existing.c_str(), 1), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Opened created = Open("CAPT", kCreateOrReplace, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE);
  ASSERT_EQ(created.rc, 0);
  EXPECT_EQ(created.action, 2);
  EXPECT_EQ(DosClose(created.handle), 0);
  EXPECT_EQ(vtest::ReadFile(existing), "old contents");
  EXPECT_TRUE(vtest::FileExists(dir.Path("CAPT")));
  // The port's open does resolve it.
  const Opened port = Open("CAPT", kOpenExisting, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE);
  ASSERT_EQ(port.rc, 0);
  char buf[32];
  USHORT n = 0;
  ASSERT_EQ(DosRead(port.handle, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "old contents");
  EXPECT_EQ(DosClose(port.handle), 0);
  ASSERT_EQ(chdir(cwd), 0);
  unsetenv("VELTRAX_CAPT");
}

// A regular file opened the way the port is opens as a file, and every
// driver request on it fails: that is how a name that is no serial device
// is caught by the first configuration request.
TEST_F(Files, DriverRequestsOnAFileFail) {
  const Opened o = Open(existing, kOpenExisting, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE);
  ASSERT_EQ(o.rc, 0);
  USHORT rate = 9600;
  BYTE status = 0;
  EXPECT_NE(DosDevIOCtl(nullptr, &rate, ASYNC_SETBAUDRATE, IOCTL_ASYNC, o.handle), 0);
  EXPECT_NE(DosDevIOCtl(&status, nullptr, ASYNC_GETCOMMSTATUS, IOCTL_ASYNC, o.handle), 0);
  EXPECT_EQ(DosClose(o.handle), 0);
  EXPECT_NE(DosDevIOCtl(nullptr, &rate, ASYNC_SETBAUDRATE, IOCTL_ASYNC, o.handle), 0);
}

TEST_F(Files, InvalidRequestsOpenNothing) {
  const int before = OpenDescriptorCount();
  EXPECT_NE(Open(existing, 0x0000, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE).rc, 0);  // no action
  EXPECT_NE(Open(existing, kOpenExisting, 0x0003 | OPEN_SHARE_DENYNONE).rc, 0);          // no such access
  EXPECT_NE(Open(dir.Path("no/such/dir/file"), kCreateOrReplace, OPEN_ACCESS_READWRITE).rc, 0);
  EXPECT_NE(Open("", kOpenExisting, OPEN_ACCESS_READONLY).rc, 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
