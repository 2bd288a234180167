// SPDX-License-Identifier: MIT
// Start-up as a user sees it: the banner, the usage text, the port settings
// on the command line, the configuration the port is left in, and every fatal
// start-up failure with its message, its stream and its result code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/harness.h"

using namespace vtest;

namespace {

// The banner: the version, then who holds the copyright and under which
// licence the program may be used, changed and passed on.
constexpr const char kBanner[] =
    "Veltrax version 1.4\n"
    "Copyright (C) 2026-2027 The Veltrax authors. Free software under the MIT License.\n";
constexpr const char kUsage[] =
    "\nVeltrax - usage is:\r\n\n"
    "\tVeltrax COMx:baudrate,parity,databits,stopbits\n"
    "\twhere:\n"
    "\t\t COMx     = COM1, COM2, or COM3\n"
    "\t\t baudrate = 300,1200,2400,4800,9600, or 19200\n"
    "\t\t parity   = N,O,E,M, or S\n"
    "\t\t databits = 5,6,7, or 8\n"
    "\t\t stopbits = 1 or 2\r\n";

// Standard output with the two banner lines taken off, both exactly.
std::string AfterBanner(const std::string& out) {
  if (out.rfind(kBanner, 0) != 0) {
    ADD_FAILURE() << "output does not begin with the banner: \"" << Escaped(out) << "\"";
    return out;
  }
  return out.substr(sizeof kBanner - 1);
}

// What the program did with a command line.
enum class Outcome {
  Usage,        // the usage text, result 1
  Runs,         // the terminal runs on the port
  LineRefused,  // opened and set the bit rate; the pseudo-terminal refused the format
};

struct CommandLineCase {
  std::vector<std::string> args;
  Outcome outcome;
  const char* device = "";  // the port name the command line should open
  int bitRate = 0;
  bool twoStopBits = false;
};

// Each device name a case uses is mapped to the far end, so that a case
// fails if the program opens another name than the one it should.
std::vector<std::string> MapOnly(const FarEnd& line, const char* device) {
  std::vector<std::string> env;
  for (const char* name : {"COM1", "COM2", "ABCDEFGH"}) {
    env.push_back(std::string("VELTRAX_") + name + "=" +
                  (std::string(name) == device ? line.path() : "/nonexistent/veltrax-" + std::string(name)));
  }
  return env;
}

void ExpectLine(const FarEnd& line, int bitRate, bool twoStopBits) {
  termios t = line.Line();
  EXPECT_EQ(BitRateOf(cfgetospeed(&t)), bitRate);
  EXPECT_EQ(BitRateOf(cfgetispeed(&t)), bitRate);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, twoStopBits);
}

// The text as it reads line by line, every line end a plain LF.
std::string Lf(std::string_view text) {
  std::string out;
  for (char c : CrLf(text)) {
    if (c == '\n' && !out.empty() && out.back() == '\r') out.pop_back();
    out += c;
  }
  return out;
}

// The command line as the program takes it: the argument count, a text the
// parser refuses, a lower-case text with its device mapped and the port set
// to it, a name of the full eight characters, and a format the
// pseudo-terminal refuses.  Every quirk of the settings text itself is
// covered by the parser's own table (tests/startup).
TEST(Startup, PortSpecification) {
  const std::vector<CommandLineCase> cases = {
      {{}, Outcome::Usage},
      {{"COM1:9600,N,8,1", "cap.txt", "extra"}, Outcome::Usage},
      {{"COM1:110,N,8,1"}, Outcome::Usage},
      {{"com2:2400,n,8,2"}, Outcome::Runs, "COM2", 2400, true},
      {{"ABCDEFGH:19200,N,8,1"}, Outcome::Runs, "ABCDEFGH", 19200, false},
      {{"COM1:4800,NONE,8,1"}, Outcome::LineRefused, "COM1", 4800, false},
  };
  for (const CommandLineCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    FarEnd line;
    Session s;
    if (c.outcome == Outcome::Runs) {
      s.Start(c.args, MapOnly(line, c.device));
      ASSERT_TRUE(s.ExpectTerminalReady());
      ExpectLine(line, c.bitRate, c.twoStopBits);
      ASSERT_TRUE(ExitAndCheck(s));
      continue;
    }
    s.Start(c.args, MapOnly(line, c.device), Streams::Pipes);
    EXPECT_EQ(s.WaitExit(), 1);
    if (c.outcome == Outcome::Usage) {
      EXPECT_EQ(AfterBanner(s.Output()), std::string(kUsage) + "\n");
      EXPECT_EQ(s.Errors(), "");
    } else {
      EXPECT_EQ(AfterBanner(s.Output()), "Line characteristics error\n");
      EXPECT_EQ(s.Errors(), "\nPort setup error");
      ExpectLine(line, c.bitRate, c.twoStopBits);
    }
  }
}

// On a terminal the same text reads line by line from the left margin.
TEST(Startup, UsageOnTheConsole) {
  Session s;
  s.Start({"COM1:9600"});
  EXPECT_EQ(s.WaitExit(), 1);
  EXPECT_EQ(AfterBanner(Lf(s.Output())), Lf(std::string(kUsage) + "\n"));
  EXPECT_TRUE(SameTermios(s.ConsoleBefore(), s.ConsoleNow()));
}

// The port is put in raw mode at the bit rate and stop bits asked for,
// whatever state it was left in before.
TEST(Startup, PortIsRawAtTheRateAsked) {
  FarEnd line(LineStart::Cooked);
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:1200,N,8,2"}));
  termios t = line.Line();
  EXPECT_EQ(BitRateOf(cfgetospeed(&t)), 1200);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  ASSERT_TRUE(ExitAndCheck(s));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  const char* port;  // "line": the far end; "file": a regular file; else a path
  const char* out;   // standard output after the banner
  std::string err;   // standard error, exactly
};

// Every fatal failure of start-up: its message on its stream, result 1.
TEST(Startup, FatalFailures) {
  const std::vector<FailureCase> cases = {
      {"missing device", {"COM1:9600,N,8,1"}, "/nonexistent/ttyX", "", "\nError opening port"},
      {"regular file as port", {"COM1:9600,N,8,1"}, "file", "", "\nBitrate error\nPort setup error"},
      {"capture file not created",
       {"COM1:2400,N,8,2", "no/such/dir/cap.txt"},
       "line",
       "",
       "\nErr: no/such/dir/cap.txt\n"},
      // A name longer than any message buffer is shown whole, line end and all.
      {"long capture name",
       {"COM1:2400,N,8,2", std::string(3000, 'n')},
       "line",
       "",
       "\nErr: " + std::string(3000, 'n') + "\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FarEnd line;
    Session s;
    std::string port = c.port;
    if (port == "line") port = line.path();
    if (port == "file") {
      port = s.Path("plain.txt");
      WriteFile(port, "not a serial port\n");
    }
    s.Start(c.args, {"VELTRAX_COM1=" + port}, Streams::Pipes);
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_EQ(AfterBanner(s.Output()), c.out);
    EXPECT_EQ(s.Errors(), c.err);
    if (std::string(c.port) == "file") {
      EXPECT_EQ(ReadFile(port), "not a serial port\n");
    }
    if (std::string(c.port) == "line") {
      // The port was opened and configured before the capture file failed.
      ExpectLine(line, 2400, true);
    }
  }
}

// A port name that names no device is never a file of that name in the
// current directory: a link there to a line is not opened as the port.
TEST(Startup, APortNameIsNeverAFileInTheCurrentDirectory) {
  for (const char* name : {"TTYUSB9", "COM0"}) {
    SCOPED_TRACE(name);
    FarEnd line;
    Session s;
    ASSERT_EQ(symlink(line.device().c_str(), s.Path(name).c_str()), 0);
    const termios before = line.Line();
    s.Start({std::string(name) + ":2400,N,8,2"}, {}, Streams::Pipes);
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_EQ(s.Errors(), "\nError opening port");
    const termios after = line.Line();  // as it was: never opened as the port
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
  }
}

// The port is held exclusively: a second instance on the same device is
// refused while the first goes on working.
TEST(Startup, PortHeldByAnotherInstance) {
  FarEnd line;
  Session first;
  ASSERT_TRUE(StartTerminal(first, line));

  Session second;
  second.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::Pipes);
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(AfterBanner(second.Output()), "");
  EXPECT_EQ(second.Errors(), "\nError opening port");

  ASSERT_TRUE(WriteAll(line.master(), "still here"));
  EXPECT_TRUE(first.ExpectExactly("still here"));
  ASSERT_TRUE(ExitAndCheck(first));
}

// Another program that holds the line for exclusive use keeps it, also from
// a user the kernel would let past the flag (root): the start fails as for
// a busy port, and the other program's flag is still set afterwards.
TEST(Startup, PortHeldExclusivelyByAnotherProgram) {
  FarEnd line;
  ASSERT_EQ(ioctl(line.slave(), TIOCEXCL), 0);
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::Pipes);
  EXPECT_EQ(s.WaitExit(), 1);
  EXPECT_EQ(s.Errors(), "\nError opening port");
  EXPECT_TRUE(line.Exclusive()) << "the other program's exclusive use was taken from it";
}

}  // namespace

namespace {

// Where the program's descriptor fd points (empty when it is not open).
std::string DescriptorTarget(pid_t pid, int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "";
}

bool HoldsDescriptorOn(pid_t pid, const std::string& device) {
  for (int fd = 0; fd < 64; ++fd) {
    if (DescriptorTarget(pid, fd) == device) return true;
  }
  return false;
}

// Started with a standard descriptor closed, the program must not put the
// port there: the remote would then type its keys (Alt-X and a yes, an
// upload of a file of its choosing), get every byte echoed back, or read
// the messages.  The remote sends all of that; nothing may come back, the
// program keeps running, and the port is none of 0, 1 and 2.
TEST(Startup, ClosedStandardDescriptorNeverBecomesThePort) {
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    FarEnd line;
    TempDir dir;
    WriteFile(dir.Path("secret"), "local file the remote must not get");
    ChildLaunch child;
    child.argv = {VELTRAX_BIN, "COM1:9600,N,8,1"};
    child.env = {line.EnvFor("COM1")};
    child.workdir = dir.path();
    child.closed = closed;
    const pid_t pid = SpawnChild(child);
    ASSERT_GT(pid, 0);
    bool opened = false;
    for (int i = 0; i < 400 && !(opened = HoldsDescriptorOn(pid, line.device())); ++i) {
      std::this_thread::sleep_for(Ms(50));
    }
    ASSERT_TRUE(opened) << "the port was never opened";
    std::this_thread::sleep_for(Ms(300));  // the terminal threads are up

    ASSERT_TRUE(WriteAll(line.master(), "\033f"));
    std::this_thread::sleep_for(Ms(200));
    ASSERT_TRUE(WriteAll(line.master(), "secret\r"));
    std::this_thread::sleep_for(Ms(200));
    ASSERT_TRUE(WriteAll(line.master(), "\033x"));
    std::this_thread::sleep_for(Ms(200));
    ASSERT_TRUE(WriteAll(line.master(), "y\rhello"));
    EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(1500))), "") << "the line got something back";

    for (int fd = 0; fd <= 2; ++fd) EXPECT_NE(DescriptorTarget(pid, fd), line.device()) << "descriptor " << fd;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the remote's keys ended the program";
    kill(pid, SIGKILL);
    (void)WaitChild(pid, kLongWait);
  }
}

// A holder of the port that was killed with SIGKILL (no way out of its own
// ran) leaves the port free: the next start works, for root and for an
// ordinary user alike.  While the holder lives it refuses both.
TEST(Startup, PortFreeAgainAfterItsHolderWasKilled) {
  for (const bool ordinaryUser : {false, true}) {
    SCOPED_TRACE(ordinaryUser ? "ordinary user" : "root");
    FarEnd line;
    // A line every user may open, named by its device (the far end's link
    // is in a directory of root's own).
    ASSERT_EQ(chmod(line.device().c_str(), 0666), 0);
    const auto startAs = [&](Session& s, Streams streams) {
      if (ordinaryUser) s.RunUnder(Session::AsOrdinaryUser());
      s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + line.device()}, streams);
    };
    {
      Session holder;
      holder.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + line.device()});
      ASSERT_TRUE(holder.ExpectTerminalReady());
      Session refused;
      startAs(refused, Streams::Pipes);
      EXPECT_EQ(refused.WaitExit(), 1);
      EXPECT_EQ(refused.Errors(), "\nError opening port");
    }  // the holder is killed with SIGKILL here
    Session next;
    startAs(next, Streams::Console);
    ASSERT_TRUE(next.ExpectTerminalReady()) << "the port stayed refused after its holder was killed";
    ASSERT_TRUE(WriteAll(line.master(), "still here"));
    EXPECT_TRUE(next.ExpectExactly("still here"));
    ASSERT_TRUE(ExitAndCheck(next));
  }
}

}  // namespace

namespace {

// After a yes to the exit question the program lets go of the port and the
// capture file, pauses a tenth of a second and ends with code 0: no sooner,
// and not a noticeable while later.
TEST(Startup, EndsATenthOfASecondAfterTheYes) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.txt"}));
  s.Send("\x1bx");
  ASSERT_TRUE(s.Expect("Exit to DOS? "));
  const auto typed = std::chrono::steady_clock::now();
  s.Send("y\r");
  EXPECT_EQ(s.WaitExit(), 0);
  const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - typed).count();
  EXPECT_GE(took, 90) << "the program ended without its pause";
  // A loaded machine adds some; a pause of a second misses this by far.  A
  // sanitizer's own work at the end (the leak check) takes about that long
  // itself, so there only the pause's lower bound says anything.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long long kLingerLimitMs = 5000;
#else
  constexpr long long kLingerLimitMs = 900;
#endif
  EXPECT_LT(took, kLingerLimitMs) << "the program lingered " << took << " ms after the yes";
}

}  // namespace
