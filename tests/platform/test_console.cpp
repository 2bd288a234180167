// SPDX-License-Identifier: MIT
// The console services on a real pseudo-terminal: keys, line input,
// messages, the console's mode and its restoration on the ways out.
//
// Each test forks a child whose standard input, output and error are the
// slave of a new pseudo-terminal; the test holds the master and types at it
// like a user.  The child reports what it got over a pipe, one line each.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/console_mode.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/program_checks.h"
#include "support/session.h"

namespace {

using vtest::kLongWait;

// ---- the child's side ----

// A line for the test, written whole.
void Report(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Report(int fd, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0)
    vtest::WriteAll(fd, std::string_view(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1));
}

void ReportKey(int fd, const KBDKEYINFO& k) {
  if (k.fbStatus & KBDTRF_FINAL_CHAR_IN) {
    Report(fd, "key %02x %02x\n", k.chChar, k.chScan);
  } else {
    Report(fd, "none\n");
  }
}

// Waits for one byte from the test.
void AwaitTest(int fd) {
  char c = 0;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

struct ChildPipes {
  int fromTest;  // read end: the test's go-ahead bytes
  int toTest;    // write end: reports
};

// The first keyboard call puts the console in raw mode; until then the
// terminal would echo and hold back what the test types.  Reports "ready".
void FirstKeyboardUse(const ChildPipes& p) {
  KBDKEYINFO k{};
  KbdCharIn(&k, IO_NOWAIT, 0);
  Report(p.toTest, "ready\n");
}

using Body = void (*)(const ChildPipes&);

// ---- the test's side ----

struct Child {
  pid_t pid = -1;
  int master = -1;
  int toChild = -1;
  int fromChild = -1;
  int stdinPipe = -1;  // write end of standard input, when it is a pipe
  termios before{};    // the console's settings before the child ran
  std::string reports;
  std::string screen;  // bytes read from the master so far

  // Waits for a report line and removes everything up to and including it.
  bool Expect(std::string_view line) {
    const std::string needle = std::string(line) + "\n";
    if (!vtest::ReadUntil(fromChild, needle, kLongWait, &reports)) return false;
    reports.erase(0, reports.find(needle) + needle.size());
    return true;
  }
  // The next report line, whatever it is.
  std::string NextReport() {
    if (!vtest::ReadUntil(fromChild, "\n", kLongWait, &reports)) return "<no report: " + reports + ">";
    const std::size_t end = reports.find('\n');
    std::string line = reports.substr(0, end);
    reports.erase(0, end + 1);
    return line;
  }
  bool SeeOnScreen(std::string_view text) {
    if (!vtest::ReadUntil(master, text, kLongWait, &screen)) return false;
    screen.erase(0, screen.find(text) + text.size());
    return true;
  }
  // Keys on the console, and the go-ahead to the child's next step; used as
  // ASSERT_TRUE(c.Type(...)), as Start is, so that a failure ends the test.
  [[nodiscard]] testing::AssertionResult Type(std::string_view bytes) const {
    if (vtest::WriteAll(master, bytes)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the console took no keys";
  }
  [[nodiscard]] testing::AssertionResult Go() const {
    if (vtest::WriteAll(toChild, "g")) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the child took no go-ahead";
  }
  termios Now() const {
    termios t{};
    EXPECT_EQ(tcgetattr(master, &t), 0);  // a master reads its slave's settings
    return t;
  }
  std::optional<vtest::ChildEnd> End() { return vtest::WaitChild(pid, kLongWait); }

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      vtest::WaitChild(pid, kLongWait);
    }
    for (int fd : {master, toChild, fromChild, stdinPipe})
      if (fd >= 0) close(fd);
  }
};

// Starts body in a child on a new pseudo-terminal in its default (cooked)
// mode.  The child first waits for the test's go-ahead, so that the test can
// read the console's settings before anything changes them.  With
// pipeStdin, standard input is a pipe the test writes instead.
[[nodiscard]] testing::AssertionResult Start(Child* c, Body body, bool pipeStdin = false) {
  int toChild[2], fromChild[2], input[2] = {-1, -1};
  if (pipe(toChild) != 0 || pipe(fromChild) != 0 || (pipeStdin && pipe(input) != 0)) {
    return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  }
  const pid_t pid = forkpty(&c->master, nullptr, nullptr, nullptr);
  if (pid < 0) return testing::AssertionFailure() << "forkpty: " << std::strerror(errno);
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    if (pipeStdin) {
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      // No controlling terminal either, or the keys would be read from it.
      // Giving it up sends this session leader a SIGHUP, ignored here.
      signal(SIGHUP, SIG_IGN);
      ioctl(1, TIOCNOTTY);
      signal(SIGHUP, SIG_DFL);
    }
    InstallExitHandlers();  // as start-up does
    AwaitTest(toChild[0]);
    body(ChildPipes{toChild[0], fromChild[1]});
    std::exit(0);  // the standard exit, with its atexit work
  }
  c->pid = pid;
  close(toChild[0]);
  close(fromChild[1]);
  c->toChild = toChild[1];
  c->fromChild = fromChild[0];
  if (pipeStdin) {
    close(input[0]);
    c->stdinPipe = input[1];
  }
  if (tcgetattr(c->master, &c->before) != 0)
    return testing::AssertionFailure() << "tcgetattr: " << std::strerror(errno);
  return c->Go();
}

// ---- keys ----

void ReadKeysForEver(const ChildPipes& p) {
  FirstKeyboardUse(p);
  for (;;) {
    KBDKEYINFO k{};
    if (KbdCharIn(&k, IO_WAIT, 0) != 0) {
      Report(p.toTest, "failed\n");
      return;
    }
    ReportKey(p.toTest, k);
  }
}

TEST(ConsoleServices, KeysTypedAtTheConsoleArriveDecodedInRawMode) {
  Child c;
  ASSERT_TRUE(Start(&c, ReadKeysForEver));
  ASSERT_TRUE(c.Expect("ready"));
  struct Typed {
    std::string_view bytes;
    const char* report;
  };
  // Ctrl-C, Ctrl-Z, Ctrl-\ and Ctrl-S are keys (no signals, no flow
  // control); CR stays CR.
  const Typed typed[] = {
      {"a", "key 61 1e"},       {"\x1b", "key 1b 01"},    {"\x1bx", "key 00 2d"}, {"\x1b[A", "key e0 48"},
      {"\x1b[[B", "key 00 3c"}, {"\x1b[6~", "key e0 51"}, {"\x03", "key 03 2e"},  {"\x1a", "key 1a 2c"},
      {"\x1c", "key 1c 2b"},    {"\x13", "key 13 1f"},    {"\r", "key 0d 1c"},    {"\xc3\xa9", "key c3 00"},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(vtest::Escaped(t.bytes));
    ASSERT_TRUE(c.Type(t.bytes));
    EXPECT_EQ(c.NextReport(), t.report);
  }
  EXPECT_EQ(c.NextReport(), "key a9 00");  // the second byte of the UTF-8 character

  const termios raw = c.Now();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0U);
  EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0U);
  EXPECT_EQ(raw.c_oflag & OPOST, 0U);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(vtest::ReadFor(c.master, vtest::Ms(100)), "") << "keys must not echo";
}

void PollWithoutWaiting(const ChildPipes& p) {
  KBDKEYINFO k{};
  Report(p.toTest, "rc %u\n", KbdCharIn(&k, IO_NOWAIT, 0));
  ReportKey(p.toTest, k);  // nothing has been typed yet
  for (int key = 0; key < 2; ++key) {
    // Poll until a key comes, as the transfers' Esc check does.
    AwaitTest(p.fromTest);
    do {
      if (KbdCharIn(&k, IO_NOWAIT, 0) != 0) return;
      DosSleep(1);
    } while ((k.fbStatus & KBDTRF_FINAL_CHAR_IN) == 0);
    ReportKey(p.toTest, k);
  }
}

TEST(ConsoleServices, NoWaitReturnsAtOnceAndStillResolvesALoneEsc) {
  Child c;
  ASSERT_TRUE(Start(&c, PollWithoutWaiting));
  EXPECT_TRUE(c.Expect("rc 0"));
  EXPECT_EQ(c.NextReport(), "none");
  ASSERT_TRUE(c.Type("\x1b"));  // delivered once the pause after it has passed
  ASSERT_TRUE(c.Go());
  EXPECT_EQ(c.NextReport(), "key 1b 01");
  ASSERT_TRUE(c.Type("\x1bx"));
  ASSERT_TRUE(c.Go());
  EXPECT_EQ(c.NextReport(), "key 00 2d");
}

void FlushThenRead(const ChildPipes& p) {
  FirstKeyboardUse(p);
  KBDKEYINFO k{};
  KbdCharIn(&k, IO_WAIT, 0);  // the a of "abc"
  ReportKey(p.toTest, k);
  AwaitTest(p.fromTest);  // "def" has been typed
  Report(p.toTest, "flush %u\n", KbdFlushBuffer(0));
  KbdCharIn(&k, IO_WAIT, 0);
  ReportKey(p.toTest, k);
}

// Keys typed before the flush are dropped, whether the keyboard has read
// them already or not; a key typed after it is the next one.
TEST(ConsoleServices, FlushDropsEveryKeyTypedBeforeIt) {
  Child c;
  ASSERT_TRUE(Start(&c, FlushThenRead));
  ASSERT_TRUE(c.Expect("ready"));
  ASSERT_TRUE(c.Type("abc"));
  EXPECT_EQ(c.NextReport(), "key 61 1e");
  ASSERT_TRUE(c.Type("def"));
  // A pseudo-terminal hands typed bytes on asynchronously: they are given
  // time to arrive before the flush.
  std::this_thread::sleep_for(vtest::Ms(100));
  ASSERT_TRUE(c.Go());
  EXPECT_EQ(c.NextReport(), "flush 0");
  ASSERT_TRUE(c.Type("x"));
  EXPECT_EQ(c.NextReport(), "key 78 2d");
}

// ---- line input ----

// Bytes as two hex digits each.
std::string Hex(std::string_view s) {
  std::string hex;
  for (unsigned char ch : s) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  return hex;
}

void ReadLines(const ChildPipes& p) {
  FirstKeyboardUse(p);
  for (;;) {
    char limit[8] = {};
    AwaitTest(p.fromTest);
    for (std::size_t i = 0; i + 1 < sizeof limit; ++i) {  // the length limit, as a decimal line
      if (read(p.fromTest, &limit[i], 1) != 1 || limit[i] == '\n') {
        limit[i] = '\0';
        break;
      }
    }
    char line[80];
    std::memset(line, '#', sizeof line);
    STRINGINBUF length{static_cast<USHORT>(std::atoi(limit)), 99};
    const USHORT rc = KbdStringIn(line, &length, IO_WAIT, 0);
    const std::string hex = Hex(std::string_view(line, std::min<std::size_t>(length.cchIn, sizeof line)));
    Report(p.toTest, "rc %u n %u [%s] next %02x\n", rc, length.cchIn, hex.c_str(),
           static_cast<unsigned char>(line[length.cchIn]));
  }
}

TEST(ConsoleServices, LineInputEditsEchoesAndKeepsToTheLimit) {
  Child c;
  ASSERT_TRUE(Start(&c, ReadLines));
  ASSERT_TRUE(c.Expect("ready"));
  struct Line {
    const char* limit;
    std::string_view typed;
    std::string_view stored;
    std::string_view echo;
  };
  const Line lines[] = {
      // Backspace (either byte) erases on the screen and in the buffer;
      // beyond the limit characters are refused with the bell; LF ends a
      // line as CR does.
      {"4",
       "ab\x7f"
       "cdefg\r",
       "acde", "ab\b \bcde\a\a"},
      {"4", "xy\bz\n", "xz", "xy\b \bz"},
      // Cursor keys, Alt keys, Esc-prefixed and control keys are ignored.
      {"8",
       "a\x1b[A\x1bx\x1b[2~\t\x01"
       "b\r",
       "ab", "ab"},
      // Backspace on an empty line does nothing; Enter alone is an empty line.
      {"4", "\x7f\r", "", ""},
      // UTF-8: Backspace takes a whole character; one that does not fit
      // whole is refused whole.
      {"4",
       "\xc3\xa9\x7f\xc3\xbc"
       "a\r",
       "\xc3\xbc"
       "a",
       "\xc3\xa9\b \b\xc3\xbc"
       "a"},
      {"3",
       "ab\xc3\xa9"
       "c\r",
       "abc", "ab\ac"},
      {"0", "abc\r", "", "\a\a\a"},
      // A terminal report (here a cursor position) is nothing typed.
      {"8", "a\x1b[12;40Rb\r", "ab", "ab"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(vtest::Escaped(l.typed));
    ASSERT_TRUE(vtest::WriteAll(c.toChild, "g"));
    ASSERT_TRUE(vtest::WriteAll(c.toChild, l.limit));
    ASSERT_TRUE(vtest::WriteAll(c.toChild, "\n"));
    ASSERT_TRUE(c.Type(l.typed));
    char want[160];
    std::snprintf(want, sizeof want, "rc 0 n %zu [%s] next 23", l.stored.size(), Hex(l.stored).c_str());
    EXPECT_EQ(c.NextReport(), want);
    // Everything echoed for this line, and nothing else (no Enter echoed).
    const std::string echo = vtest::ReadFor(c.master, vtest::Ms(100));
    EXPECT_EQ(vtest::Escaped(echo), vtest::Escaped(l.echo));
  }
}

// ---- messages ----

void WriteMessages(const ChildPipes& p) {
  StdOutLine("cooked");  // the terminal's own ONLCR adds the CR
  Report(p.toTest, "cooked written\n");
  AwaitTest(p.fromTest);
  platform::ConsoleEnterRaw();
  StdOutLine("one");
  StdOutPrintf("two\nthree\r\n%d\n", 4);  // a CR LF shows as CR CR LF, as a cooked terminal shows it
  StdErrPrintf("err\n");
  VioWrtTTY("a\nb\r\n", 5, 0);
  StdOutPrintf("\rprogress   \r");
  StdOutLine("end");
  Report(p.toTest, "|done\n");
}

// Not a terminal: the text goes out as it is.  Standard output is the pipe
// from the first message on, as when the program's output is redirected.
void WriteMessagesToAPipe(const ChildPipes& p) {
  dup2(p.toTest, 1);
  platform::ConsoleEnterRaw();
  StdOutPrintf("plain\nlines\n");
  StdOutLine("x");
  // A message longer than any buffer is shown whole, a line with its line end.
  static char longText[5000];
  std::memset(longText, 'L', sizeof longText - 1);
  StdOutPrintf("%s", longText);
  StdOutLine(longText);
  Report(p.toTest, "|done\n");
}

TEST(ConsoleServices, MessagesGetCarriageReturnsOnARawConsoleOnly) {
  Child c;
  ASSERT_TRUE(Start(&c, WriteMessages));
  EXPECT_TRUE(c.Expect("cooked written"));
  EXPECT_EQ(vtest::Escaped(vtest::ReadFor(c.master, vtest::Ms(200))), vtest::Escaped("cooked\r\n"));
  ASSERT_TRUE(c.Go());
  const std::string want = "one\r\ntwo\r\nthree\r\r\n4\r\nerr\r\na\nb\r\n\rprogress   \rend\r\n";
  EXPECT_TRUE(c.SeeOnScreen(want)) << vtest::Escaped(c.screen);
  ASSERT_TRUE(vtest::ReadUntil(c.fromChild, "|done\n", kLongWait, &c.reports));
}

TEST(ConsoleServices, MessagesToAPipeGoOutAsTheyAre) {
  Child c;
  ASSERT_TRUE(Start(&c, WriteMessagesToAPipe));
  ASSERT_TRUE(vtest::ReadUntil(c.fromChild, "|done\n", kLongWait, &c.reports));
  const std::string whole(4999, 'L');
  const std::string rest = "plain\nlines\nx\n" + whole + whole + "\n|done\n";
  EXPECT_EQ(c.reports.size(), rest.size());
  EXPECT_TRUE(c.reports == rest);
}

// Messages from one thread while another's first keyboard call puts the
// console into raw mode, as start-up's "Alt-X will end this program" races
// the keyboard thread: no message may reach the screen with a bare line
// feed (decided for cooked output, written after the switch).
void MessagesWhileTheConsoleGoesRaw(const ChildPipes& p) {
  std::atomic<bool> switched{false};
  std::thread writer([&] {
    for (int after = 0; after < 200;) {
      StdOutLine("m");
      if (switched.load()) ++after;
    }
    StdOutLine("end");
  });
  usleep(1000);
  KBDKEYINFO k{};
  KbdCharIn(&k, IO_NOWAIT, 0);  // the first use puts the console in raw mode
  switched.store(true);
  writer.join();
  Report(p.toTest, "done\n");
}

TEST(ConsoleServices, NoMessageLosesItsCarriageReturnWhileTheConsoleGoesRaw) {
  // The race is narrow: many rounds, so that an unguarded switch shows.
  for (int round = 0; round < 60; ++round) {
    Child c;
    ASSERT_TRUE(Start(&c, MessagesWhileTheConsoleGoesRaw));
    std::string screen;
    ASSERT_TRUE(vtest::ReadUntil(c.master, "end\r\n", kLongWait, &screen)) << vtest::Escaped(screen.substr(0, 300));
    ASSERT_TRUE(c.Expect("done"));
    std::size_t bare = 0;
    for (std::size_t i = 0; i < screen.size(); ++i)
      if (screen[i] == '\n' && (i == 0 || screen[i - 1] != '\r')) ++bare;
    ASSERT_EQ(bare, 0u) << "round " << round << ": " << bare << " line feeds without their carriage return";
  }
}

// ---- the ways out ----

void RawUntilTold(const ChildPipes& p) {
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // the abort case must leave no core file
  KBDKEYINFO k{};
  KbdCharIn(&k, IO_NOWAIT, 0);  // the first use puts the console in raw mode
  Report(p.toTest, "raw\n");
  while (KbdCharIn(&k, IO_WAIT, 0) == 0) {
    if (k.chChar == 'q') return;  // to the standard exit
    if (k.chChar == 'a') abort();
  }
}

struct WayOut {
  const char* name;
  int signal;       // sent by the test; 0: a key decides
  const char* key;  // typed by the test
  bool exited;
  int status;  // exit code, or the signal that ended it
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class ConsoleRestored : public testing::TestWithParam<WayOut> {};

TEST_P(ConsoleRestored, ExactlyAsItWas) {
  const WayOut& w = GetParam();
  Child c;
  ASSERT_TRUE(Start(&c, RawUntilTold));
  ASSERT_TRUE(c.Expect("raw"));
  ASSERT_FALSE(vtest::SameTermios(c.before, c.Now())) << "the console should be in raw mode now";
  if (w.signal != 0) {
    ASSERT_EQ(kill(c.pid, w.signal), 0);
  }
  if (w.key != nullptr) {
    ASSERT_TRUE(c.Type(w.key));
  }
  const auto end = c.End();
  c.pid = -1;
  ASSERT_TRUE(end.has_value()) << "the child did not end";
  EXPECT_EQ(end->exited, w.exited);
  EXPECT_EQ(w.exited ? end->code : end->signal, w.status);
  EXPECT_TRUE(vtest::SameTermios(c.before, c.Now()));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, ConsoleRestored,
                         testing::Values(WayOut{"StandardExit", 0, "q", true, 0},
                                         WayOut{"SIGTERM", SIGTERM, nullptr, true, 128 + SIGTERM},
                                         WayOut{"SIGHUP", SIGHUP, nullptr, true, 128 + SIGHUP},
                                         WayOut{"SIGINT", SIGINT, nullptr, true, 128 + SIGINT},
                                         WayOut{"SIGQUIT", SIGQUIT, nullptr, true, 128 + SIGQUIT},
                                         WayOut{"Abort", 0, "a", false, SIGABRT}),
                         [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// ---- standard input from a pipe ----

void KeysFromAPipe(const ChildPipes& p) {
  KBDKEYINFO k{};
  for (int i = 0; i < 5; ++i) {
    KbdCharIn(&k, IO_WAIT, 0);
    ReportKey(p.toTest, k);
  }
  KbdCharIn(&k, IO_NOWAIT, 0);
  ReportKey(p.toTest, k);  // at the end of the input nothing is waiting
  Report(p.toTest, "waiting\n");
  KbdCharIn(&k, IO_WAIT, 0);  // must wait for ever, quietly
  Report(p.toTest, "returned\n");
}

// With no terminal to read keys from (standard input a pipe, no
// controlling terminal) the pipe is the keyboard.
TEST(ConsoleServices, PipeOnStandardInputDecodesAlikeAndItsEndDoesNotSpin) {
  Child c;
  ASSERT_TRUE(Start(&c, KeysFromAPipe, true));
  const std::string_view input = "a\x1bx\x1b[B\x1b\x1b";  // the last Esc is at the end
  ASSERT_TRUE(vtest::WriteAll(c.stdinPipe, input));
  close(c.stdinPipe);
  c.stdinPipe = -1;
  for (const char* want : {"key 61 1e", "key 00 2d", "key e0 50", "key 1b 01", "key 1b 01", "none"})
    EXPECT_EQ(c.NextReport(), want);
  ASSERT_TRUE(c.Expect("waiting"));

  const double before = vtest::CpuSeconds(c.pid);
  DosSleep(1000);
  EXPECT_GE(before, 0);
  EXPECT_LT(vtest::CpuSeconds(c.pid) - before, 0.5) << "the wait at the end of the input uses the CPU";
  int status = 0;
  EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "the child should still be waiting";
  EXPECT_EQ(vtest::ReadFor(c.fromChild, vtest::Ms(50)), "");
  EXPECT_EQ(c.Now().c_oflag & OPOST, 0U) << "the screen is still raw, so received bytes show unchanged";
}

}  // namespace
