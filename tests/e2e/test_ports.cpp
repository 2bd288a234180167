// veltrax-ports as a user runs it when a port does not open: a name that
// leads nowhere, a device the user may not open, one a running Veltrax
// holds, one that is free, a file that is no terminal, and the listing of
// the ports and VELTRAX_<NAME> variables.  The ports are real
// pseudo-terminals; the holder is the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/harness.h"

using namespace vtest;

namespace {

constexpr const char kSetpriv[] = "/usr/bin/setpriv";

struct Answer {
  int code = -1;
  std::string out;
};

// Runs veltrax-ports with the arguments and environment entries; asNobody
// runs it as nobody, with no supplementary groups but those in groups.
Answer RunPorts(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asNobody = false,
                const std::string& groups = "") {
  int p[2];
  if (pipe(p) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  ChildLaunch child;
  if (asNobody) {
    child.argv = {kSetpriv, "--reuid=nobody", "--regid=nogroup"};
    child.argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  }
  child.argv.push_back(VELTRAX_PORTS_BIN);
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = env;
  child.out = p[1];
  child.err = p[1];
  const pid_t pid = SpawnChild(child);
  close(p[1]);
  Answer a;
  a.out = ReadFor(p[0], kLongWait);  // ends when the program does
  close(p[0]);
  const auto end = WaitChild(pid, kLongWait);
  if (!end || !end->exited) {
    ADD_FAILURE() << "veltrax-ports did not end by itself; it wrote:\n" << a.out;
    return a;
  }
  a.code = end->code;
  return a;
}

#define EXPECT_SAYS(answer, text) \
  EXPECT_NE((answer).out.find(text), std::string::npos) << "no \"" << (text) << "\" in:\n" << (answer).out

TEST(Ports, WhyANameWouldNotOpen) {
  TempDir dir;
  WriteFile(dir.Path("notes.txt"), "not a port\n");
  FarEnd line;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::vector<std::string> says;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a COM number is a ttyS device", {"com99"}, {}, 1,
       {"com99 is /dev/ttyS98 (COMn is /dev/ttyS<n-1>)", "does not exist (No such file or directory)"}},
      {"a variable naming nothing", {"LAB"}, {"VELTRAX_LAB=" + dir.Path("gone")}, 1,
       {"LAB is " + dir.Path("gone") + " (set by VELTRAX_LAB)", "does not exist"}},
      {"a file", {"LAB:9600,N,8,1"}, {"VELTRAX_LAB=" + dir.Path("notes.txt")}, 1,
       {"not a terminal device"}},
      {"a free line", {"com7"}, {line.EnvFor("COM7")}, 0,
       {"com7 is " + line.path() + " (set by VELTRAX_COM7)", "which leads to " + line.device(), "It would open"}},
      {"a full path is no port name", {"/dev/ttyUSB0:9600,N,8,1"}, {}, 2,
       {"veltrax does not take this name", "VELTRAX_COM1=/dev/"}},
      {"a bit rate veltrax does not offer", {"com7:115200,N,8,1"}, {line.EnvFor("COM7")}, 2,
       {"usage text for this: the bit rate (300, 1200, 2400, 4800, 9600 or 19200)"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = RunPorts(c.args, c.env);
    EXPECT_EQ(a.code, c.code) << a.out;
    for (const std::string& text : c.says) EXPECT_SAYS(a, text);
  }
}

TEST(Ports, HeldByARunningVeltraxUntilItEnds) {
  FarEnd line;
  Session s;
  s.Start({"COM7:9600,N,8,1"}, {line.EnvFor("COM7")});
  ASSERT_TRUE(s.ExpectTerminalReady());
  const std::string holder = "veltrax (PID " + std::to_string(s.pid()) + ")";

  const Answer held = RunPorts({"COM7"}, {line.EnvFor("COM7")});
  EXPECT_EQ(held.code, 1);
  EXPECT_SAYS(held, "held by another program");
  EXPECT_SAYS(held, holder);

  const Answer listed = RunPorts({}, {line.EnvFor("COM7")});
  EXPECT_EQ(listed.code, 0);
  EXPECT_SAYS(listed, "held by " + holder);

  // Another user, who may open the device but not look into root's
  // processes, still learns who holds it: the lock names its holder.
  if (geteuid() == 0 && access(kSetpriv, X_OK) == 0) {
    ASSERT_EQ(chown(line.device().c_str(), 0, 20), 0);  // 20: dialout in Debian's base-passwd
    ASSERT_EQ(chmod(line.device().c_str(), 0660), 0);
    const Answer other = RunPorts({"COM7"}, {"VELTRAX_COM7=" + line.device()}, true, "dialout");
    EXPECT_EQ(other.code, 1);
    EXPECT_SAYS(other, holder);
  }

  ExitAndCheck(s);
  const Answer freed = RunPorts({"COM7"}, {line.EnvFor("COM7")});
  EXPECT_EQ(freed.code, 0) << freed.out;
  EXPECT_SAYS(freed, "It would open");
}

// The device belongs to root and dialout, as serial devices do; the user is
// nobody, first without the group, then with it.
TEST(Ports, AUserOutsideTheDevicesGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the device to dialout and run as nobody";
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed (util-linux)";
  if (access(VELTRAX_PORTS_BIN, X_OK) != 0) GTEST_SKIP() << "the build folder is closed to other users";
  FarEnd line;
  ASSERT_EQ(chown(line.device().c_str(), 0, 20), 0);  // 20: dialout in Debian's base-passwd
  ASSERT_EQ(chmod(line.device().c_str(), 0660), 0);
  const std::vector<std::string> env = {"VELTRAX_COM7=" + line.device()};

  const Answer outside = RunPorts({"COM7"}, env, true);
  EXPECT_EQ(outside.code, 1);
  EXPECT_SAYS(outside, "may not read and write it; it belongs to the group dialout");
  EXPECT_SAYS(outside, "sudo usermod -aG dialout $USER");

  const Answer listed = RunPorts({}, env, true);
  EXPECT_SAYS(listed, "no access (group dialout)");

  const Answer inside = RunPorts({"COM7"}, env, true, "dialout");
  EXPECT_EQ(inside.code, 0) << inside.out;
}

TEST(Ports, ListsTheVariablesInForce) {
  FarEnd line;
  const Answer a = RunPorts({}, {line.EnvFor("COM7"), "VELTRAX_com8=" + line.path()});
  EXPECT_EQ(a.code, 0);
  EXPECT_SAYS(a, "Port names set in the environment:");
  EXPECT_SAYS(a, "COM7      " + line.path());
  EXPECT_SAYS(a, "pty_slave   free");
  EXPECT_SAYS(a, "(VELTRAX_COM7, to " + line.device() + ")");
  EXPECT_SAYS(a, "(VELTRAX_com8, to ");
  EXPECT_SAYS(a, "never used: port names are 1 to 8 letters and digits, taken in upper case");
}

}  // namespace
