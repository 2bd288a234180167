// SPDX-License-Identifier: MIT
// The terminal at work: bytes from the line to the screen and the capture
// file, keys to the line, the exit question, and a line that fails under it.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

using namespace vtest;

namespace {

// Reads the far end until `sentinel` arrives; returns what came before it.
std::string BeforeSentinel(const FarEnd& line, char sentinel) {
  std::string got;
  EXPECT_TRUE(ReadUntil(line.master(), std::string(1, sentinel), kLongWait, &got)) << Escaped(got);
  return got.substr(0, got.find(sentinel));
}

TEST(Terminal, EveryByteValueReachesScreenAndCapture) {
  FarEnd line;
  Session s;
  WriteFile(s.Path("cap.bin"), "contents of an earlier run");
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.bin"}));
  EXPECT_EQ(ReadFile(s.Path("cap.bin")), "");  // emptied at start-up

  const std::string bytes = AllByteValues() + "\r\n\n\x1b[2J" + AllByteValues();
  ASSERT_TRUE(WriteAll(line.master(), bytes));
  EXPECT_TRUE(s.ExpectExactly(bytes));
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(ReadFile(s.Path("cap.bin")), bytes);
}

// Several megabytes at full speed: nothing lost, doubled or changed on the
// screen or in the capture file.
TEST(Terminal, BurstIsLostNowhere) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:19200,N,8,1", "burst.bin"}));

  const std::string burst = RandomBytes(8 << 20, 20240611);
  std::thread sender([&] { EXPECT_TRUE(WriteAll(line.master(), burst)); });
  EXPECT_TRUE(s.ExpectExactly(burst, Ms(180000)));
  sender.join();
  ASSERT_TRUE(ExitAndCheck(s));
  const std::string captured = ReadFile(s.Path("burst.bin"));
  EXPECT_EQ(captured.size(), burst.size());
  EXPECT_TRUE(captured == burst) << "the capture file differs from what was sent";
}

// Ordinary keys reach the line as typed, one byte each; extended keys and
// the command keys never do.
TEST(Terminal, SendRule) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));

  // Letters, digits, blank, Tab, Enter, Backspace, Delete; the control keys
  // a cooked terminal would act on itself (Ctrl-C, Ctrl-Z, Ctrl-\, Ctrl-Q,
  // Ctrl-S, Ctrl-D, Ctrl-U); UTF-8 text, a lead byte E0h included.
  const std::string ordinary =
      "aZ9 ~\t\r\x08\x7f"
      "\x03\x1a\x1c\x11\x13\x04\x15"
      "\xc3\xa9\xe2\x82\xac\xe0\xa0\x80\xff";
  s.Send(ordinary);
  std::string got;
  EXPECT_TRUE(ReadExactly(line.master(), ordinary.size(), kLongWait, &got));
  EXPECT_EQ(Escaped(got), Escaped(ordinary));

  // Esc on its own is an ordinary key too, once nothing follows it.
  s.Send("\x1b");
  got.clear();
  EXPECT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));
  EXPECT_EQ(got, "\x1b");

  // Cursor, editing and function keys as xterm, VT220 and the Linux console
  // send them, Alt with other keys, and a sequence no table knows.
  // clang-format off
  const std::vector<std::string> extended = {
      "\x1b[A",  "\x1b[B",  "\x1b[C",   "\x1b[D",   "\x1bOA",   "\x1bOD",   "\x1b[H",   "\x1b[F",
      "\x1b[1~", "\x1b[4~", "\x1b[5~",  "\x1b[6~",  "\x1b[2~",  "\x1b[3~",  "\x1bOP",   "\x1bOS",
      "\x1b[[A", "\x1b[[E", "\x1b[15~", "\x1b[21~", "\x1b[23~", "\x1b[24~", "\x1b[1;5A", "\x1b[99~",
      "\x1b" "b", "\x1b" "1", "\x1b" "Z",
  };
  // clang-format on
  for (const std::string& key : extended) s.Send(key);
  s.Send("#");
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), "");

  ASSERT_TRUE(ExitAndCheck(s));
}

// The command keys, each carried through to its end, never reach the line.
TEST(Terminal, CommandKeysAreNeverSent) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  // Each command key, its prompt, an answer that ends the command at once.
  struct Command {
    const char* key;
    const char* prompt;
    const char* answer;
    const char* outcome;
  };
  const Command commands[] = {
      {"\033a", "Enter file name: ", "no-such-file\r", "Open error: no-such-file"},
      {"\033f", "Enter file name: ", "no-such-file\r", "Open error: no-such-file"},
      {"\033r", "Enter receive filename: ", "no/such/dir/x\r", "XModem receive failed"},
      {"\033x", "Exit to DOS? ", "n\r", ""},
  };
  for (const Command& c : commands) {
    s.Send(c.key);
    ASSERT_TRUE(s.Expect(c.prompt));
    s.Send(c.answer);
    EXPECT_TRUE(s.Expect(c.outcome)) << c.prompt;
  }
  s.Send("#");
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), "");

  ASSERT_TRUE(ExitAndCheck(s));
}

// With standard output redirected, everything is written as it is and all
// of it is out by the end, also what came just before the exit.
TEST(Terminal, RedirectedOutputIsComplete) {
  FarEnd line;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::Pipes);
  ASSERT_TRUE(s.Expect("Alt-X will end this program\n"));
  ASSERT_TRUE(WriteAll(line.master(), "line one\nline two\n"));
  ASSERT_TRUE(s.ExpectExactly("line one\nline two\n"));
  EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  s.Send("\x1bx");
  ASSERT_TRUE(s.ExpectExactly("\r\n\nExit to DOS? "));
  s.Send("y\r");
  EXPECT_EQ(s.WaitExit(), 0);
  EXPECT_EQ(s.Errors(), "");
}

// Only an answer whose first character is Y or y ends the program; any
// other goes back to a terminal that still works both ways.
TEST(Terminal, ExitQuestion) {
  {
    FarEnd line;
    Session s;
    ASSERT_TRUE(StartTerminal(s, line));
    int round = 0;
    for (const char* answer : {"N\r", "\r", " y\r", "no\r", "x\r"}) {
      SCOPED_TRACE(Escaped(answer));
      s.Send("\x1bx");
      ASSERT_TRUE(s.Expect("\r\n\nExit to DOS? "));
      s.Send(answer);
      const std::string ping = "ping " + std::to_string(++round) + ";";
      ASSERT_TRUE(WriteAll(line.master(), ping));
      EXPECT_TRUE(s.Expect(ping));
      EXPECT_TRUE(KeyReachesLine(s, line, "k"));
    }
    ASSERT_TRUE(ExitAndCheck(s));
  }
  for (const char* answer : {"Y\r", "y\r", "Yes\r", "yn\r"}) {
    SCOPED_TRACE(Escaped(answer));
    FarEnd line;
    Session s;
    ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.txt"}));
    s.Send("\x1bx");
    ASSERT_TRUE(s.Expect("Exit to DOS? "));
    ASSERT_TRUE(AnswerExitAndCheck(s, answer));
    EXPECT_TRUE(FileExists(s.Path("cap.txt")));
  }
}

// On a quiet line the exit question shows at once, whenever Alt-X is
// typed: the terminal does not sit out the line's read time-out (a second)
// first.  Tries at moments spread over that second.
TEST(Terminal, ExitQuestionShowsAtOnceOnAQuietLine) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    std::this_thread::sleep_for(Ms(std::uniform_int_distribution<int>(0, 1000)(random)));
    const auto typed = std::chrono::steady_clock::now();
    s.Send("\x1bx");
    ASSERT_TRUE(s.Expect("Exit to DOS? "));
    const auto shown = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - typed);
    // 150 ms is what a person notices; the bound leaves room for a loaded
    // machine, and a prompt held for the read time-out misses it on most
    // tries.
    EXPECT_LE(shown.count(), 300);
    s.Send("n\r");
  }
  EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// The terminal's reads wait in the line's own read timing (VMIN, VTIME);
// after Alt-X the line has the timing it had before the program opened
// it, so that the next program that reads it is not handed a 0 for every
// quiet moment.  The keys and bytes in between show the line worked.
TEST(Terminal, TheLinesReadTimingIsBackAfterAltX) {
  struct Timing {
    cc_t vmin, vtime;
  };
  for (const Timing before : {Timing{1, 0}, Timing{4, 7}, Timing{0, 2}}) {
    SCOPED_TRACE(testing::Message() << "VMIN " << int(before.vmin) << " VTIME " << int(before.vtime));
    FarEnd line;
    termios t = line.Line();
    t.c_cc[VMIN] = before.vmin;
    t.c_cc[VTIME] = before.vtime;
    ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &t), 0);
    Session s;
    ASSERT_TRUE(StartTerminal(s, line));
    ASSERT_TRUE(WriteAll(line.master(), "from the line"));
    EXPECT_TRUE(s.Expect("from the line"));
    EXPECT_TRUE(KeyReachesLine(s, line, "k"));
    ASSERT_TRUE(ExitAndCheck(s));
    const termios after = line.Line();
    EXPECT_EQ(int(after.c_cc[VMIN]), int(before.vmin));
    EXPECT_EQ(int(after.c_cc[VTIME]), int(before.vtime));
  }
}

// A capture file that cannot be written is reported once, not per read,
// and the bytes still reach the screen.
TEST(Terminal, CaptureWriteFailureIsReportedOnce) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "/dev/full"}));
  ASSERT_TRUE(WriteAll(line.master(), "first"));
  // The capture write comes first, so the report stands before the data.
  EXPECT_TRUE(s.Expect(AsRawMessage("\r\nCapture file write error\r\n")));
  EXPECT_TRUE(s.Expect("first"));
  for (const char* more : {"second", "third"}) {
    ASSERT_TRUE(WriteAll(line.master(), more));
    EXPECT_TRUE(s.ExpectExactly(more));
  }
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(s.Output().find("Capture file write error"), s.Output().rfind("Capture file write error"));
}

// The line goes away under a running terminal (an adapter unplugged): the
// program does not spin, a key it cannot send is reported, and Alt-X still
// ends it.
TEST(Terminal, VanishedLine) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  line.CloseBothEnds();

  ExpectNoSpinFor(s, Ms(3000));

  s.Send("k");
  EXPECT_TRUE(s.Expect(AsRawMessage("\r\nCOM Driver reports error ")));
  EXPECT_TRUE(s.Expect("\r\n"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// The line goes away, comes back and goes away again (a loose plug): a key
// typed while it is away is reported every time, not only the first, and
// keys go out again each time it is back.
TEST(Terminal, KeyTypedWhileTheLineIsAwayIsReportedEveryTime) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    line.CloseBothEnds();
    ASSERT_TRUE(s.Expect("port lost"));
    s.Send("k");
    EXPECT_TRUE(s.Expect(AsRawMessage("\r\nCOM Driver reports error ")));
    line.Reopen();
    ASSERT_TRUE(s.Expect("port is back"));
    EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
