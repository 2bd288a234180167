// SPDX-License-Identifier: MIT
// veltrax-ports as a user runs it when a port does not open: a name that
// leads nowhere, a device the user may not open, one a running Veltrax
// holds, one that is free, a file that is no terminal, and the listing of
// the ports and VELTRAX_<NAME> variables; a network port with its server
// (ser2net) running and stopped.  The ports are real
// pseudo-terminals; the holder is the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/network_servers.h"

using namespace vtest;

namespace {

constexpr const char kSetpriv[] = "/usr/bin/setpriv";

struct Answer {
  int code = -1;
  std::string out;
};

// How veltrax-ports is run: as nobody (with no supplementary groups but
// those in groups), under another program (setsid), with its standard
// output elsewhere (out) or closed.
struct How {
  bool asNobody = false;
  std::string groups;
  std::vector<std::string> under;
  int out = -1;  // -1: a pipe the answer is read from
  bool closedOut = false;
};

Answer RunPorts(const std::vector<std::string>& args, const std::vector<std::string>& env, const How& how) {
  int p[2];
  if (pipe(p) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  ChildLaunch child;
  if (how.asNobody) {
    child.argv = {kSetpriv, "--reuid=nobody", "--regid=nogroup"};
    child.argv.push_back(how.groups.empty() ? "--clear-groups" : "--groups=" + how.groups);
  }
  child.argv.insert(child.argv.end(), how.under.begin(), how.under.end());
  child.argv.push_back(VELTRAX_PORTS_BIN);
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = env;
  child.out = how.out >= 0 ? how.out : p[1];
  child.err = p[1];
  if (how.closedOut) child.closed = 1;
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

Answer RunPorts(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asNobody = false,
                const std::string& groups = "") {
  How how;
  how.asNobody = asNobody;
  how.groups = groups;
  return RunPorts(args, env, how);
}

bool CanRunAsNobody() { return geteuid() == 0 && access(kSetpriv, X_OK) == 0 && access(VELTRAX_PORTS_BIN, X_OK) == 0; }

// Gives the line's device to root and dialout (20 in Debian's base-passwd),
// as serial devices are, so that nobody in dialout may open it.
void GiveToDialout(const FarEnd& line, uid_t owner = 0, mode_t mode = 0660) {
  ASSERT_EQ(chown(line.device().c_str(), owner, 20), 0);
  ASSERT_EQ(chmod(line.device().c_str(), mode), 0);
}

#define EXPECT_SAYS(answer, text) \
  EXPECT_NE((answer).out.find(text), std::string::npos) << "no \"" << (text) << "\" in:\n" << (answer).out
#define EXPECT_NOT_SAYS(answer, text) \
  EXPECT_EQ((answer).out.find(text), std::string::npos) << "\"" << (text) << "\" in:\n" << (answer).out

// Each answer says what veltrax itself would say for the name.
TEST(Ports, WhyANameWouldNotOpen) {
  TempDir dir;
  WriteFile(dir.Path("notes.txt"), "not a port\n");
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.Path("loop").c_str(), dir.Path("loop").c_str()), 0);
  FarEnd line;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::vector<std::string> says;
    std::vector<std::string> never = {};
  };
  constexpr const char kOpenError[] = "It would not open (veltrax would say \"Error opening port\"): ";
  // clang-format off
  const std::vector<Case> cases = {
      {"a COM number is a ttyS device", {"com99"}, {}, 1,
       {"com99 is /dev/ttyS98 (COMn is /dev/ttyS<n-1>)",
        std::string(kOpenError) + "it does not exist (No such file or directory)"}},
      {"a TTY name no device has", {"ttyUSB97"}, {}, 1,
       {"/dev/ttyUSB97: no device of that name in /dev (is the adapter plugged in?)", "\"Error opening port\""}},
      {"COM0 is no COM number", {"COM0:9600,N,8,1"}, {}, 1,
       {"COM0 names no device: COMn counts from COM1", "VELTRAX_COM0=/dev/", "\"Error opening port\""}},
      {"a variable naming nothing", {"LAB"}, {"VELTRAX_LAB=" + dir.Path("gone")}, 1,
       {"LAB is " + dir.Path("gone") + " (set by VELTRAX_LAB)", "does not exist"}},
      {"a link that loops", {"LAB"}, {"VELTRAX_LAB=" + dir.Path("loop")}, 1,
       {std::string(kOpenError) + "its symbolic links loop"}, {"does not exist"}},
      {"a file", {"LAB:9600,N,8,1"}, {"VELTRAX_LAB=" + dir.Path("notes.txt")}, 1,
       {"no terminal device (a file), so veltrax would open it as a file and stop with \"Bitrate error\""}},
      {"a device of another kind", {"LAB"}, {"VELTRAX_LAB=/dev/null"}, 1, {"stop with \"Bitrate error\""}},
      {"a directory", {"LAB"}, {"VELTRAX_LAB=" + dir.path()}, 1, {std::string(kOpenError) + "it is a directory"}},
      {"a FIFO", {"LAB"}, {"VELTRAX_LAB=" + dir.Path("pipe")}, 1,
       {std::string(kOpenError) + "it is a named pipe (FIFO)"}},
      {"the pseudo-terminal multiplexer", {"LAB"}, {"VELTRAX_LAB=/dev/ptmx"}, 0,
       {"no serial line: each open of /dev/ptmx makes a new pseudo-terminal"}, {"share the bytes"}},
      {"a free line, its far end held by the test", {"com7"}, {line.EnvFor("COM7")}, 0,
       {"com7 is " + line.path() + " (set by VELTRAX_COM7)", "which leads to " + line.device(), "It would open",
        "Its far end (the pseudo-terminal's master) is held by"},
       {"share the bytes"}},
      {"a pseudo-terminal with parity", {"com7:9600,E,7,1"}, {line.EnvFor("COM7")}, 1,
       {"a pseudo-terminal takes only 8 data bits and no parity", "\"Line characteristics error\""}},
      {"a pseudo-terminal with 8 bits and 2 stop bits", {"com7:9600,N,8,2"}, {line.EnvFor("COM7")}, 0,
       {"It would open"}, {"Line characteristics error"}},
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
    for (const std::string& text : c.never) EXPECT_NOT_SAYS(a, text);
  }
}

// A device node whose number no driver serves (a ttyS node beyond the ports
// the driver made) does not open, and the listing leaves it out.
TEST(Ports, ADeviceNumberNoDriverServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  const dev_t unserved = makedev(4, 255);
  if (access("/sys/dev/char/4:255", F_OK) == 0) GTEST_SKIP() << "this machine has a port at 4:255";
  TempDir dir;
  ASSERT_EQ(mknod(dir.Path("ttyS191").c_str(), S_IFCHR | 0660, unserved), 0);
  const Answer a = RunPorts({"LAB"}, {"VELTRAX_LAB=" + dir.Path("ttyS191")});
  EXPECT_EQ(a.code, 1);
  EXPECT_SAYS(a, "\"Error opening port\"): no driver serves this device number");
}

// /dev/tty is the opener's own terminal: without one it does not open.
TEST(Ports, TheControllingTerminalName) {
  if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "setsid is not installed (util-linux)";
  How how;
  how.under = {"/usr/bin/setsid", "--wait"};
  const Answer none = RunPorts({"tty"}, {}, how);
  EXPECT_EQ(none.code, 1);
  EXPECT_SAYS(none, "\"Error opening port\"): /dev/tty is the terminal of the program that opens it");
}

TEST(Ports, CommandLineAndOutputErrors) {
  const Answer version = RunPorts({"--version"}, {});
  EXPECT_EQ(version.code, 0);
  EXPECT_SAYS(version, "veltrax-ports 1.");
  const Answer help = RunPorts({"--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_SAYS(help, "usage: veltrax-ports [--] [NAME]");
  EXPECT_EQ(RunPorts({"--bogus"}, {}).code, 2);
  EXPECT_EQ(RunPorts({"a", "b"}, {}).code, 2);
  FarEnd line;
  const Answer dashes = RunPorts({"--", "com7"}, {line.EnvFor("COM7")});
  EXPECT_EQ(dashes.code, 0);
  EXPECT_SAYS(dashes, "It would open");

  // An answer that cannot be written is a failure, not a verdict.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  How toFull;
  toFull.out = full;
  EXPECT_EQ(RunPorts({"com7"}, {line.EnvFor("COM7")}, toFull).code, 4);
  close(full);
  How closed;
  closed.closedOut = true;
  EXPECT_EQ(RunPorts({}, {}, closed).code, 4);
}

TEST(Ports, HeldByARunningVeltraxUntilItEnds) {
  FarEnd line;
  Session s;
  s.Start({"COM7:9600,N,8,1"}, {line.EnvFor("COM7")});
  ASSERT_TRUE(s.ExpectTerminalReady());
  const std::string holder = "veltrax (PID " + std::to_string(s.pid()) + ")";

  const Answer held = RunPorts({"COM7"}, {line.EnvFor("COM7")});
  EXPECT_EQ(held.code, 1);
  EXPECT_SAYS(held, "\"Error opening port\"): another program locks it");
  EXPECT_SAYS(held, holder);

  const Answer listed = RunPorts({}, {line.EnvFor("COM7")});
  EXPECT_EQ(listed.code, 0);
  EXPECT_SAYS(listed, "held by " + holder);

  // Another user, who may open the device but not look into root's
  // processes, still learns who holds it: the lock names its holder.
  if (CanRunAsNobody()) {
    GiveToDialout(line);
    const Answer other = RunPorts({"COM7"}, {"VELTRAX_COM7=" + line.device()}, true, "dialout");
    EXPECT_EQ(other.code, 1);
    EXPECT_SAYS(other, holder);
  }

  ASSERT_TRUE(ExitAndCheck(s));
  const Answer freed = RunPorts({"COM7"}, {line.EnvFor("COM7")});
  EXPECT_EQ(freed.code, 0) << freed.out;
  EXPECT_SAYS(freed, "It would open");
}

// The device belongs to root and dialout, as serial devices do; the user is
// nobody, first without the group, then with it.
TEST(Ports, AUserOutsideTheDevicesGroup) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and a build folder open to other users";
  FarEnd line;
  GiveToDialout(line);
  const std::vector<std::string> env = {"VELTRAX_COM7=" + line.device()};

  const Answer outside = RunPorts({"COM7"}, env, true);
  EXPECT_EQ(outside.code, 1);
  EXPECT_SAYS(outside, "may not read and write it; it belongs to the group dialout");
  EXPECT_SAYS(outside, "sudo usermod -aG dialout $USER");

  const Answer listed = RunPorts({}, env, true);
  EXPECT_SAYS(listed, "no access (group dialout)");

  // In the group it would open, as far as nobody can see: root's programs
  // are hidden from them.
  const Answer inside = RunPorts({"COM7"}, env, true, "dialout");
  EXPECT_EQ(inside.code, 3) << inside.out;
  EXPECT_SAYS(inside, "It would open as far as this user can see");

  // The owner's bits apply to the owner, whatever the group may do.
  GiveToDialout(line, getpwnam("nobody")->pw_uid, 0060);
  const Answer owner = RunPorts({"COM7"}, env, true, "dialout");
  EXPECT_EQ(owner.code, 1);
  EXPECT_SAYS(owner, "You own it, and its owner's permissions deny reading and writing");
  EXPECT_NOT_SAYS(owner, "usermod");
}

// A program of another user (here root, the test) that has the line open for
// exclusive use: nobody cannot see it, so the answer is not certain; root
// sees and names it.
TEST(Ports, ExclusiveUseByAProgramThisUserCannotSee) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and a build folder open to other users";
  FarEnd line;
  GiveToDialout(line);
  ASSERT_EQ(ioctl(line.slave(), TIOCEXCL), 0);
  const std::vector<std::string> env = {"VELTRAX_COM7=" + line.device()};
  const Answer nobody = RunPorts({"COM7"}, env, true, "dialout");
  EXPECT_EQ(nobody.code, 3) << nobody.out;
  EXPECT_SAYS(nobody, "Not certain: this user cannot look into every program");
  const Answer root = RunPorts({"COM7"}, env);
  EXPECT_EQ(root.code, 1);
  EXPECT_SAYS(root, "marked for exclusive use (TIOCEXCL)");
  EXPECT_SAYS(root, "(PID " + std::to_string(getpid()) + ")");
}

// flock(1) takes the lock and runs sleep, which inherits it; once flock is
// killed the lock's PID in /proc/locks is dead, and sleep still holds it.
TEST(Ports, ALockOutlivesTheProgramThatTookIt) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock is not installed (util-linux)";
  FarEnd line;
  const std::vector<std::string> env = {"VELTRAX_COM7=" + line.device()};
  ChildLaunch locker;
  locker.argv = {"/usr/bin/flock", line.device(), "/bin/sleep", "60"};
  const pid_t flockPid = SpawnChild(locker);
  ASSERT_GT(flockPid, 0);
  Answer held;
  for (int i = 0; i < 200 && held.out.find("sleep (PID ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = RunPorts({"COM7"}, env);
  }
  ASSERT_EQ(kill(flockPid, SIGKILL), 0);
  ASSERT_TRUE(WaitChild(flockPid, kLongWait));
  const std::size_t at = held.out.find("sleep (PID ");
  ASSERT_NE(at, std::string::npos) << held.out;
  const pid_t sleepPid = std::stoi(held.out.substr(at + 11));

  const Answer after = RunPorts({"COM7"}, env);
  EXPECT_EQ(after.code, 1);
  EXPECT_SAYS(after, "another program locks it:\n  sleep (PID " + std::to_string(sleepPid) + ")");
  EXPECT_NOT_SAYS(after, "PID " + std::to_string(flockPid) + ")");
  if (CanRunAsNobody()) {
    GiveToDialout(line);
    const Answer other = RunPorts({"COM7"}, env, true, "dialout");
    EXPECT_EQ(other.code, 1);
    EXPECT_SAYS(other, "another program locks it:\n  a program not shown to this user");
    EXPECT_NOT_SAYS(other, "PID " + std::to_string(flockPid) + ")");
  }
  kill(sleepPid, SIGKILL);  // orphaned to init, which reaps it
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

// A network port: where it is, whether a server answers there, and the
// look leaves the server as it was: veltrax opens the port through it
// right after.
TEST(Ports, ANetworkPortWithItsServerRunningAndStopped) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  FarEnd line;
  Session s;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(s.dir(), line.device(), &port, &ser2net)) << ReadFile(s.Path("ser2net.log"));
  const std::vector<std::string> env = {"VELTRAX_COM1=" + LoopbackUrl(port)};
  const std::string where = "serial device server at 127.0.0.1, TCP port " + std::to_string(port);

  const Answer up = RunPorts({"COM1:9600,N,8,1"}, env);
  EXPECT_EQ(up.code, 0);
  EXPECT_SAYS(up, "COM1 is " + LoopbackUrl(port) + " (set by VELTRAX_COM1)");
  EXPECT_SAYS(up, "It is a network port: a line on the " + where);
  EXPECT_SAYS(up, "The server answers there in telnet and kept the connection, so it would open");
  s.Start({"COM1:9600,N,8,1"}, env);
  ASSERT_TRUE(s.ExpectTerminalReady()) << ReadFile(s.Path("ser2net.log"));
  ASSERT_TRUE(ExitAndCheck(s));

  const Answer listed = RunPorts({}, env);
  EXPECT_EQ(listed.code, 0);
  EXPECT_SAYS(listed, "COM1      " + LoopbackUrl(port) + " rfc2217     network port");

  ser2net.Stop();
  const Answer down = RunPorts({"COM1"}, env);
  EXPECT_EQ(down.code, 1);
  EXPECT_SAYS(down, where);
  EXPECT_SAYS(down, "\"Error opening port\"): nothing answers there (the connection was refused)");
  const Answer unknown = RunPorts({"COM1"}, {"VELTRAX_COM1=rfc2217://no-such-host.invalid:7000"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_SAYS(unknown, "the host name no-such-host.invalid does not resolve");
  const Answer malformed = RunPorts({"COM1"}, {"VELTRAX_COM1=rfc2217://127.0.0.1"});
  EXPECT_EQ(malformed.code, 1);
  EXPECT_SAYS(malformed, "a network port is named rfc2217://HOST:PORT");
}

// What veltrax itself says when it starts on the port: it cannot open it.
void ExpectVeltraxCannotOpen(const std::vector<std::string>& env) {
  Session v;
  v.Start({"COM1:9600,N,8,1"}, env, Streams::Pipes);
  EXPECT_EQ(v.WaitExit(), 1);
  EXPECT_NE(v.Errors().find("Error opening port"), std::string::npos) << v.Errors();
}

// ser2net takes the connection whatever it can do with it, and then says
// why it cannot give the line and hangs up: a device that is not there,
// or a line another client has.  veltrax-ports gives that answer in the
// server's words, as veltrax fails to open the port.
TEST(Ports, ANetworkPortWhoseServerTurnsTheClientAway) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  {
    TempDir dir;
    int port = 0;
    ServerProcess ser2net;
    ASSERT_TRUE(StartSer2netOnFreePort(dir.path(), dir.Path("no-such-device"), &port, &ser2net));
    const std::vector<std::string> env = {"VELTRAX_COM1=" + LoopbackUrl(port)};
    const Answer a = RunPorts({"COM1"}, env);
    EXPECT_EQ(a.code, 1);
    EXPECT_SAYS(a,
                "It would not open (veltrax would say \"Error opening port\"): the server hung up at once, "
                "saying:\n  Device open failure: ");
    EXPECT_NOT_SAYS(a, "It would open");
    ExpectVeltraxCannotOpen(env);
  }
  FarEnd line;
  TempDir dir;
  int port = 0;
  ServerProcess ser2net;
  ASSERT_TRUE(StartSer2netOnFreePort(dir.path(), line.device(), &port, &ser2net, false));
  const std::vector<std::string> env = {"VELTRAX_COM1=" + LoopbackUrl(port)};
  Session first;
  first.Start({"COM1:9600,N,8,1"}, env);
  ASSERT_TRUE(first.ExpectTerminalReady()) << ReadFile(dir.Path("ser2net.log"));
  const Answer inUse = RunPorts({"COM1"}, env);
  EXPECT_EQ(inUse.code, 1);
  EXPECT_SAYS(inUse, "the server hung up at once, saying:\n  Port already in use");
  EXPECT_SAYS(inUse, "Another client has the port");
  ExpectVeltraxCannotOpen(env);
  // The look took nothing from the client that has the line.
  ASSERT_TRUE(WriteAll(line.master(), "still here"));
  ASSERT_TRUE(first.Expect("still here"));
  ASSERT_TRUE(ExitAndCheck(first));
  Answer free;
  for (int i = 0; i < 50 && free.code != 0; ++i) {  // until ser2net has let the line go
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    free = RunPorts({"COM1"}, env);
  }
  EXPECT_EQ(free.code, 0) << free.out;
  EXPECT_SAYS(free, "answers there in telnet and kept the connection, so it would open");
}

// A network port is only as good as the server's COM port option: ser2net
// serving the line in telnet without it, or in plain TCP, takes the
// connection and keeps it, and veltrax then fails on its first setting.
// veltrax-ports sees the option, or its absence, in what the server sends
// as it greets; a plain-TCP server whose device says nothing sends nothing,
// and then the answer is not certain (exit status 3).  Each answer is held
// against what veltrax itself does there.
TEST(Ports, ANetworkPortWhoseServerDoesNotDoTheComPortOption) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  struct Case {
    const char* what;
    const char* protocol;  // the ser2net accepter's, before tcp
    bool deviceTalks;      // the device sends a line every 50 ms while veltrax-ports looks
    int code;
    const char* says;
    bool veltraxOpens;
  };
  constexpr const char kNoOption[] = "It would not open (veltrax would say \"Bitrate error\"): the server ";
  // clang-format off
  const Case cases[] = {
      {"telnet with the COM port option", "telnet(rfc2217)", false, 0,
       "answers there in telnet and kept the connection, so it would open: its negotiation offers the COM port option",
       true},
      {"telnet without it", "telnet", false, 1, "answers in telnet, but does not do the COM port option", false},
      {"plain TCP, the device talking", "", true, 1, "sends bytes that are no telnet (\"reading 42", false},
      {"plain TCP, the device quiet", "", false, 3, "Not certain: a server takes the connection and kept it, but said "
       "nothing within a second", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FarEnd line;
    TempDir dir;
    int port = 0;
    ServerProcess ser2net;
    ASSERT_TRUE(StartSer2netOnFreePort(dir.path(), line.device(), &port, &ser2net, true, c.protocol))
        << ReadFile(dir.Path("ser2net.log"));
    const std::vector<std::string> env = {"VELTRAX_COM1=" + LoopbackUrl(port)};
    std::atomic<bool> looking{true};
    std::thread device([&] {
      while (c.deviceTalks && looking) {
        (void)WriteAll(line.master(), "reading 42\r\n");  // read by ser2net once a client is there
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const Answer a = RunPorts({"COM1:9600,N,8,1"}, env);
    looking = false;
    device.join();
    EXPECT_EQ(a.code, c.code) << a.out;
    EXPECT_SAYS(a, std::string(c.code == 1 ? kNoOption : "") + c.says);
    Session v;
    if (c.veltraxOpens) {
      v.Start({"COM1:9600,N,8,1"}, env);
      ASSERT_TRUE(v.ExpectTerminalReady()) << ReadFile(dir.Path("ser2net.log"));
      ASSERT_TRUE(ExitAndCheck(v));
      continue;
    }
    v.Start({"COM1:9600,N,8,1"}, env, Streams::Pipes);
    EXPECT_EQ(v.WaitExit(), 1);
    EXPECT_NE(v.Errors().find("Bitrate error"), std::string::npos) << v.Errors();
  }
}

// A listening socket of the test's own that never accepts: the connection
// waits in its queue, which is all a listener needs to show.
int Listener(int family, const std::string& unixPath, int* tcpPort) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool bound = false;
  if (family == AF_UNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unixPath.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (bound) *tcpPort = ntohs(addr.sin_port);
  }
  if (!bound || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A non-blocking connection to the UNIX socket at path; -1 once its
// listener's queue takes no more.
int ConnectUnixNonBlocking(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A raw byte stream has no line settings: veltrax-ports says what it is and
// whether something listens there, for a UNIX socket and a TCP port.
TEST(Ports, RawStreamPortsAndWhetherSomethingListens) {
  TempDir dir;
  int tcpPort = 0;
  const int unixListener = Listener(AF_UNIX, dir.Path("console.sock"), nullptr);
  ASSERT_GE(unixListener, 0);
  const int tcpListener = Listener(AF_INET, "", &tcpPort);
  ASSERT_GE(tcpListener, 0);
  const int ended = Listener(AF_UNIX, dir.Path("ended.sock"), nullptr);  // its server goes: the name stays
  // A console another client holds with others waiting: its listener
  // accepts no one, and its queue is filled.
  const int taken = Listener(AF_UNIX, dir.Path("taken.sock"), nullptr);
  ASSERT_GE(taken, 0);
  std::vector<int> waiting;
  while (waiting.size() < 64) {
    const int c = ConnectUnixNonBlocking(dir.Path("taken.sock"));
    if (c < 0) break;
    waiting.push_back(c);
  }
  ASSERT_LT(waiting.size(), 64u) << "the listener's queue never filled";
  ASSERT_GE(ended, 0);
  close(ended);
  const std::string tcp = "socket://127.0.0.1:" + std::to_string(tcpPort);
  const std::string closedTcp = "socket://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  struct Case {
    std::string what;
    std::string path;
    int code;
    std::vector<std::string> says;
  };
  constexpr const char kOpenError[] = "It would not open (veltrax would say \"Error opening port\"): ";
  const std::vector<Case> cases = {
      {"a UNIX socket with a listener",
       "unix:" + dir.Path("console.sock"),
       0,
       {"It is a UNIX stream socket, " + dir.Path("console.sock") + ": a raw byte stream, with no line behind it",
        "Something listens there, so it would open"}},
      {"a UNIX socket whose listener's queue is full",
       "unix:" + dir.Path("taken.sock"),
       0,
       {"Something listens there, but takes no more connections now: its queue is full",
        "veltrax would wait up to five seconds for room, then say \"Error opening port\""}},
      {"no socket of that name",
       "unix:" + dir.Path("none.sock"),
       1,
       {std::string(kOpenError) + "there is no socket of that name"}},
      {"a socket whose server has ended",
       "unix:" + dir.Path("ended.sock"),
       1,
       {std::string(kOpenError) + "nothing listens on it"}},
      {"an empty socket path", "unix:", 1, {std::string(kOpenError) + "a UNIX socket port is named unix:PATH"}},
      {"a TCP port with a listener",
       tcp,
       0,
       {"It is a raw TCP byte stream to 127.0.0.1, TCP port " + std::to_string(tcpPort) + ": no line is behind it",
        "Something listens there, so it would open"}},
      {"a TCP port nothing listens on",
       closedTcp,
       1,
       {std::string(kOpenError) + "nothing answers there (the connection was refused)"}},
      {"a TCP port without a number",
       "socket://127.0.0.1",
       1,
       {std::string(kOpenError) + "a raw TCP port is named socket://HOST:PORT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = RunPorts({"COM1:9600,E,7,1"}, {"VELTRAX_COM1=" + c.path});
    EXPECT_EQ(a.code, c.code) << a.out;
    EXPECT_SAYS(a, "COM1 is " + c.path + " (set by VELTRAX_COM1)");
    for (const std::string& text : c.says) EXPECT_SAYS(a, text);
    EXPECT_NOT_SAYS(a, "Line characteristics error");  // no line: every format is taken
  }
  const Answer listed = RunPorts({}, {"VELTRAX_COM1=unix:" + dir.Path("console.sock"), "VELTRAX_COM2=" + tcp});
  EXPECT_SAYS(listed, "unix        raw byte stream (not tried)");
  EXPECT_SAYS(listed, "socket      raw byte stream (not tried)");
  close(unixListener);
  close(tcpListener);
  for (const int c : waiting) close(c);
  close(taken);
}

// Asks veltrax-ports about the port until its answer holds text (a program
// just started may not yet be where the case puts it), within a few
// seconds; the last answer.
Answer AnswerOnceItSays(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& text) {
  Answer a;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a = RunPorts(args, env);
    if (a.out.find(text) != std::string::npos) break;
  }
  return a;
}

constexpr const char kReadLead[] = "Also read, without holding it, by (they would share the bytes that arrive):\n";
constexpr const char kIdleLead[] =
    "Also open, without holding it, in programs that do not read it now (they take none of the bytes while so):\n";

// Programs that have the line open without holding it: one that reads it
// takes bytes that arrive, one that only has the descriptor does not, and
// the answer tells them apart by what each is doing.
TEST(Ports, WhoReadsTheLineAndWhoOnlyHasItOpen) {
  FarEnd line;
  const std::string dev = line.device();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool pipeIn;  // its standard input a pipe the test keeps open (else /dev/null)
    std::string says;
  };
  const std::string poll = "import os,select\nfd=os.open('" + dev +
                           "',os.O_RDWR|os.O_NOCTTY)\np=select.poll()\n"
                           "p.register(fd,select.POLLIN)\np.poll()\n";
  const std::string epollElsewhere = "import os,select\nfd=os.open('" + dev +
                                     "',os.O_RDWR|os.O_NOCTTY)\ne=select.epoll()\n"
                                     "e.register(0,select.EPOLLIN)\ne.poll()\n";
  const std::vector<Case> cases = {
      {"cat reading it", {"/bin/sh", "-c", "exec cat <" + dev}, false, std::string(kReadLead) + "  cat (PID "},
      {"a program waiting for it in poll",
       {kSystemPython, "-c", poll},
       false,
       std::string(kReadLead) + "  python3 (PID "},
      {"cat reading another file, the line its descriptor 3",
       {"/bin/sh", "-c", "exec 3<" + dev + "; exec cat"},
       true,
       ": waits to read its descriptor 0, another file (this line is its descriptor 3)"},
      {"a program waiting on another descriptor in epoll",
       {kSystemPython, "-c", epollElsewhere},
       true,
       ": waits on other descriptors, not this line's"},
      {"a program with it open for writing only",
       {"/bin/sh", "-c", "exec sleep 60 >" + dev},
       false,
       ": has it open for writing only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ChildLaunch holder;
    holder.argv = c.argv;
    if (c.pipeIn) holder.in = in[0];
    const pid_t pid = SpawnChild(holder);
    ASSERT_GT(pid, 0);
    const Answer a = AnswerOnceItSays({"COM7"}, {line.EnvFor("COM7")}, c.says);
    EXPECT_EQ(a.code, 0);
    EXPECT_SAYS(a, c.says);
    EXPECT_SAYS(a, "(PID " + std::to_string(pid) + ")");
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitChild(pid, kLongWait));
    close(in[0]);
    close(in[1]);
  }
}

// The README's try-it recipe: socat makes the line and starts a login shell
// at its far end, which inherits socat's descriptor on the line and never
// reads it: no program would share the bytes.
TEST(Ports, TheTryItShellDoesNotShareTheLine) {
  if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  TempDir dir;
  const std::string link = dir.Path("vcom1");
  ChildLaunch socat;
  socat.argv = {"/usr/bin/socat", "PTY,link=" + link + ",raw,echo=0",
                "EXEC:bash -li,pty,stderr,setsid,ctty,sigint,sane"};
  const pid_t pid = SpawnChild(socat);
  ASSERT_GT(pid, 0);
  const std::vector<std::string> env = {"VELTRAX_COM1=" + link};
  const Answer a = AnswerOnceItSays({"COM1"}, env, std::string(kIdleLead) + "  bash (PID ");
  EXPECT_EQ(a.code, 0);
  EXPECT_SAYS(a, "Its far end (the pseudo-terminal's master) is held by socat (PID " + std::to_string(pid) + ")");
  EXPECT_SAYS(a, std::string(kIdleLead) + "  bash (PID ");
  EXPECT_NOT_SAYS(a, "share the bytes");
  const Answer listed = RunPorts({}, env);
  EXPECT_NOT_SAYS(listed, "bash");
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitChild(pid, kLongWait));
}

// A pseudo-terminal's owner and mode come from the program that made it:
// the advice points there, not to udev.
TEST(Ports, APseudoTerminalThisUserMayNotOpen) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and a build folder open to other users";
  FarEnd line;
  ASSERT_EQ(chmod(line.device().c_str(), 0620), 0);  // as socat leaves it: root's, the group may only write
  const Answer a = RunPorts({"COM7"}, {"VELTRAX_COM7=" + line.device()}, true);
  EXPECT_EQ(a.code, 1);
  EXPECT_SAYS(a, "It is a pseudo-terminal, made by the program that holds its master (not shown to this user)");
  EXPECT_SAYS(a, "socat's PTY address takes user=NAME, group=NAME and perm=MODE");
  EXPECT_NOT_SAYS(a, "udev");
}

}  // namespace
