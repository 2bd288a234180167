// SPDX-License-Identifier: MIT
// Port names to device paths: environment mapping, COMn, TTY prefix, and
// names that stay paths.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/serial_driver/device_names.h"
#include "support/temp_dir.h"

using platform::NameResolution;
using platform::ResolveDeviceName;

namespace {

struct Resolved {
  NameResolution how;
  std::string path;
};

Resolved Resolve(const char* name, const char* devDir = "/nonexistent-dev") {
  char out[256];
  const NameResolution r = ResolveDeviceName(name, devDir, out, sizeof out);
  return {r, r == NameResolution::TooLong ? std::string() : std::string(out)};
}

TEST(DeviceNames, ComNumbersAndPlainNames) {
  unsetenv("VELTRAX_COM1");
  unsetenv("VELTRAX_COM12");
  struct Case {
    const char* name;
    NameResolution how;
    const char* path;
  };
  const Case cases[] = {
      {"COM1", NameResolution::Device, "/dev/ttyS0"},
      {"COM3", NameResolution::Device, "/dev/ttyS2"},
      {"COM12", NameResolution::Device, "/dev/ttyS11"},
      {"COM0", NameResolution::NoDevice, ""},   // no port 0
      {"COM01", NameResolution::NoDevice, ""},  // leading zero: not a port number
      {"COM", NameResolution::NoDevice, ""},
      {"COM1X", NameResolution::NoDevice, ""},
      {"com1", NameResolution::AsTyped, "com1"},  // only upper-case names are device names
      {"README", NameResolution::NoDevice, ""},
      {"COM123456", NameResolution::AsTyped, "COM123456"},  // 9 characters: a path
      {"./COM1", NameResolution::AsTyped, "./COM1"},
      {"/dev/ttyUSB7", NameResolution::AsTyped, "/dev/ttyUSB7"},
  };
  for (const Case& c : cases) {
    const Resolved r = Resolve(c.name);
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
  }
}

TEST(DeviceNames, EnvironmentWinsOverEveryOtherRule) {
  ASSERT_EQ(setenv("VELTRAX_COM1", "/tmp/my-adapter", 1), 0);
  ASSERT_EQ(setenv("VELTRAX_LAB", "/dev/pts/77", 1), 0);
  ASSERT_EQ(setenv("VELTRAX_TTY", "/tmp/t", 1), 0);
  ASSERT_EQ(setenv("VELTRAX_COM2", "", 1), 0);  // empty: as if not set
  EXPECT_EQ(Resolve("COM1").path, "/tmp/my-adapter");
  EXPECT_EQ(Resolve("COM1").how, NameResolution::Device);
  EXPECT_EQ(Resolve("LAB").path, "/dev/pts/77");
  EXPECT_EQ(Resolve("TTY").path, "/tmp/t");
  EXPECT_EQ(Resolve("COM2").path, "/dev/ttyS1");
  // A path the result cannot hold is refused, never cut.
  char tiny[8];
  EXPECT_EQ(ResolveDeviceName("COM1", "/dev", tiny, sizeof tiny), NameResolution::TooLong);
  unsetenv("VELTRAX_COM1");
  unsetenv("VELTRAX_LAB");
  unsetenv("VELTRAX_TTY");
  unsetenv("VELTRAX_COM2");
}

// A device directory of our own: links to a real terminal device under the
// names Linux drivers use, beside things that must not match.
TEST(DeviceNames, TtyPrefixMatchesCharacterDevicesIgnoringCase) {
  int master = -1;
  int slave = -1;
  char pts[128];
  ASSERT_EQ(openpty(&master, &slave, pts, nullptr, nullptr), 0);
  vtest::TempDir dev;
  ASSERT_EQ(symlink(pts, dev.Path("ttyUSB0").c_str()), 0);
  ASSERT_EQ(symlink(pts, dev.Path("ttyACM1").c_str()), 0);
  ASSERT_EQ(symlink(pts, dev.Path("ttyS3").c_str()), 0);
  ASSERT_EQ(symlink(pts, dev.Path("ttys3").c_str()), 0);  // legacy spelling: the upper-case one wins
  vtest::WriteFile(dev.Path("ttyFILE"), "not a device");
  ASSERT_EQ(symlink(pts, dev.Path("xttyUSB1").c_str()), 0);

  struct Case {
    const char* name;
    NameResolution how;
    std::string path;
  };
  const Case cases[] = {
      {"TTYUSB0", NameResolution::Device, dev.Path("ttyUSB0")},
      {"TTYACM1", NameResolution::Device, dev.Path("ttyACM1")},
      {"TTYS3", NameResolution::Device, dev.Path("ttyS3")},
      {"TTYFILE", NameResolution::NoDevice, ""},   // a regular file is no device
      {"TTYUSB1", NameResolution::NoDevice, ""},   // only names that begin with tty
      {"TTYUSB00", NameResolution::NoDevice, ""},  // whole-name match only
  };
  for (const Case& c : cases) {
    const Resolved r = Resolve(c.name, dev.path().c_str());
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
  }
  close(master);
  close(slave);
}

}  // namespace
