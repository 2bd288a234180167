// veltrax-ports as a user runs it when a port does not open: a name that
// leads nowhere, a device the user may not open, one a running Veltrax
// holds, one that is free, a file that is no terminal, and the listing of
// the ports and VELTRAX_<NAME> variables; a network port with its server
// (ser2net) running and stopped.  The ports are real
// pseudo-terminals; the holder is the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
  EXPECT_SAYS(up, "A server answers there, so it would open");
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
  EXPECT_SAYS(down, "\"Error opening port\"): no server answers there");
  const Answer unknown = RunPorts({"COM1"}, {"VELTRAX_COM1=rfc2217://no-such-host.invalid:7000"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_SAYS(unknown, "the host name no-such-host.invalid does not resolve");
  const Answer malformed = RunPorts({"COM1"}, {"VELTRAX_COM1=rfc2217://127.0.0.1"});
  EXPECT_EQ(malformed.code, 1);
  EXPECT_SAYS(malformed, "a network port is named rfc2217://HOST:PORT");
}

// A stream port of either kind: veltrax-ports says what it is, that no line
// is behind it to set, and whether anything takes a connection there.
TEST(Ports, StreamPortsSayThereIsNoLineToSetAndWhetherAServerIsThere) {
  if (access(kSer2netPath, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
  if (access(kSocatPath, X_OK) != 0) GTEST_SKIP() << "socat is not installed (apt-get install socat)";
  FarEnd line;
  Session s;
  const int port = FreeLoopbackPort();
  const std::string sock = s.Path("console.sock");
  const struct {
    std::string url;
    std::string what;
    bool (*start)(Session&, FarEnd&, int, const std::string&, ServerProcess*);
  } cases[] = {
      {"socket://127.0.0.1:" + std::to_string(port), "a raw TCP stream to 127.0.0.1, TCP port " + std::to_string(port),
       [](Session& ss, FarEnd& l, int p, const std::string&, ServerProcess* server) {
         return StartSer2netRaw(ss.dir(), l.device(), p, server);
       }},
      {"unix:" + sock, "the UNIX stream socket " + sock,
       [](Session&, FarEnd& l, int, const std::string& path, ServerProcess* server) {
         return StartUnixConsole(path, l.device(), server);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::vector<std::string> env = {"VELTRAX_COM1=" + c.url};
    ServerProcess server;
    ASSERT_TRUE(c.start(s, line, port, sock, &server));
    const Answer up = RunPorts({"COM1"}, env);
    EXPECT_EQ(up.code, 0);
    EXPECT_SAYS(up, "It is " + c.what);
    EXPECT_SAYS(up, "No line is behind it that veltrax could set");
    EXPECT_SAYS(up, "A server answers there, so it would open");
    server.Stop();
    const Answer down = RunPorts({"COM1"}, env);
    EXPECT_EQ(down.code, 1);
    EXPECT_SAYS(down, "\"Error opening port\"): nothing takes a connection there");
  }
}

}  // namespace
