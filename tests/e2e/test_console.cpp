// SPDX-License-Identifier: MIT
// The console as the user has it: the terminal itself, also when a standard
// stream is redirected; raw from the start; given back for a stop and taken
// again after it, left alone when sent on in the background; a hang-up that
// ends the program.  And the keys as they were typed: Esc counted at once,
// Esc and a key typed apart (also while a transfer reads the keyboard only
// now and then), a key's bytes typed close together kept together, terminal
// reports of any length passed to the remote side, the bell for a full line.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/clock.h"
#include "support/harness.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

// What the far end receives before the sentinel byte.
std::string BeforeSentinel(const FarEnd& line, char sentinel) {
  std::string got;
  EXPECT_TRUE(ReadUntil(line.master(), std::string(1, sentinel), kLongWait, &got)) << Escaped(got);
  return got.substr(0, got.find(sentinel));
}

// The process's state letter in /proc (R, S, T for stopped...).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t at = text.rfind(')');
  return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : '?';
}

bool WaitForState(pid_t pid, char wanted) {
  for (int i = 0; i < 2000; ++i) {
    if (ProcessState(pid) == wanted) return true;
    std::this_thread::sleep_for(Ms(10));
  }
  return false;
}

// `veltrax ... > messages.txt`: the session still shows on the screen and
// keys still work; the messages go where standard output goes.
TEST(Console, StandardOutputRedirected) {
  FarEnd line;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::ConsoleStdoutPiped);
  ASSERT_TRUE(s.ExpectStdout("Alt-X will end this program\n"));
  ASSERT_TRUE(s.WaitRawMode());
  ASSERT_TRUE(WriteAll(line.master(), "from the line\n"));
  EXPECT_TRUE(s.ExpectExactly("from the line\n"));
  s.Send("k");
  EXPECT_EQ(BeforeSentinel(line, 'k'), "");
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(s.Stdout().find("from the line"), std::string::npos) << "received bytes belong on the screen";
}

// `veltrax ... < /dev/null`: keys come from the terminal.
TEST(Console, StandardInputRedirected) {
  FarEnd line;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::ConsoleStdinNull);
  ASSERT_TRUE(s.ExpectTerminalReady());
  s.Send("k");
  EXPECT_EQ(BeforeSentinel(line, 'k'), "");
  ASSERT_TRUE(ExitAndCheck(s));
}

// Raw before anything can arrive or be typed: bytes already waiting on the
// line show unchanged, and Alt-F typed as soon as the banner shows is Alt-F,
// never echoed by the terminal.  A few runs, since the fault was a race.
TEST(Console, RawFromTheStart) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    FarEnd line;
    ASSERT_TRUE(WriteAll(line.master(), "one\ntwo\n"));
    Session s;
    s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")});
    ASSERT_TRUE(s.Expect("Veltrax version 1.4"));
    s.Send("\033f");
    ASSERT_TRUE(s.Expect("Enter file name: "));
    s.Send("no-such-file\r");
    EXPECT_TRUE(s.Expect("Open error: no-such-file"));
    ASSERT_TRUE(ExitAndCheck(s));
    // The waiting bytes show before the prompt or, when the prompt took
    // the screen first, after it.
    EXPECT_NE(s.Output().find("one\ntwo\n"), std::string::npos) << Escaped(s.Output());
    EXPECT_EQ(s.Output().find("^["), std::string::npos) << Escaped(s.Output());
  }
}

// Stopped by another program: the console is the user's again while the
// program is stopped, and raw again once it continues.
TEST(Console, StopGivesTheConsoleBackAndContinueTakesItAgain) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Signal(SIGTSTP);
  ASSERT_TRUE(WaitForState(s.pid(), 'T')) << "the program did not stop";
  EXPECT_TRUE(SameTermios(s.ConsoleBefore(), s.ConsoleNow())) << TermiosDifference(s.ConsoleBefore(), s.ConsoleNow());
  s.Signal(SIGCONT);
  ASSERT_TRUE(s.WaitRawMode());
  s.Send("k");  // no Enter: the key goes out as typed
  EXPECT_EQ(BeforeSentinel(line, 'k'), "");
  ASSERT_TRUE(ExitAndCheck(s));
}

// The only child of a process (the program, started by a shell), or -1.
pid_t OnlyChild(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = -1;
  return children >> child ? child : -1;
}

// The program the session's shell runs, once the shell has started it
// (within five seconds), or -1.
pid_t ProgramUnderShell(const Session& s) {
  for (int i = 0; i < 500; ++i) {
    const pid_t program = OnlyChild(s.pid());
    if (program > 0) return program;
    std::this_thread::sleep_for(Ms(10));
  }
  return -1;
}

// Stopped, then sent on in the background by the shell (`bg`): the console
// is the shell's, so the program leaves its settings alone and is not
// stopped for touching them; it goes on showing what arrives, and a
// terminating signal ends it with 128 + the signal, the settings untouched.
TEST(Console, LeftAloneFromTheBackground) {
  FarEnd line;
  Session s;
  // A shell with job control that runs the program as its foreground job,
  // sends it on in the background once it has stopped, and tells how it
  // ended.
  s.RunUnder({"/bin/bash", "-c",
              "set -m; \"$0\" \"$@\"; echo \"stopped $?\"; bg %1 >/dev/null; echo continued; wait %1; "
              "echo \"ended $?\""});
  ASSERT_TRUE(StartTerminal(s, line));
  const pid_t program = ProgramUnderShell(s);
  ASSERT_GT(program, 0) << "no program under the shell";
  ASSERT_EQ(kill(program, SIGTSTP), 0);
  ASSERT_TRUE(s.Expect("stopped 147"));
  ASSERT_TRUE(s.Expect("continued"));
  const termios shells = s.ConsoleNow();
  ASSERT_TRUE(WriteAll(line.master(), "shown from the background"));
  EXPECT_TRUE(s.Expect("shown from the background", Ms(5000)))
      << "the program is not running: state " << ProcessState(program);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  const bool ended = s.Expect("ended 143", Ms(5000));
  EXPECT_TRUE(ended) << "the program did not end: state " << ProcessState(program);
  if (!ended) kill(program, SIGKILL);  // not left stopped behind the test; it may be gone already
  EXPECT_TRUE(SameTermios(shells, s.ConsoleNow())) << TermiosDifference(shells, s.ConsoleNow());
  EXPECT_TRUE(SameTermios(s.ConsoleBefore(), s.ConsoleNow())) << TermiosDifference(s.ConsoleBefore(), s.ConsoleNow());
  EXPECT_EQ(s.WaitExit(), 0);
}

// Stopped by a signal it cannot catch (SIGSTOP, from a debugger or another
// terminal): its shell takes the console back in the shell's own mode, and
// `fg` brings the program back.  The console is raw again, so a key goes
// out as typed, and at the end it is as it was.
TEST(Console, BroughtBackAfterAStopItCouldNotCatchTakesTheConsoleAgain) {
  FarEnd line;
  Session s;
  s.RunUnder({"/bin/bash", "-c",
              "saved=$(stty -g); set -m; \"$0\" \"$@\"; echo \"stopped $?\"; stty \"$saved\"; echo cooked; "
              "fg %1 >/dev/null; echo \"ended $?\""});
  ASSERT_TRUE(StartTerminal(s, line));
  const pid_t program = ProgramUnderShell(s);
  ASSERT_GT(program, 0) << "no program under the shell";
  ASSERT_EQ(kill(program, SIGSTOP), 0);
  ASSERT_TRUE(s.Expect("stopped 147"));
  ASSERT_TRUE(s.Expect("cooked"));
  ASSERT_TRUE(s.WaitRawMode(Ms(5000))) << "the console stayed in the shell's mode";
  s.Send("k");  // no Enter
  EXPECT_EQ(BeforeSentinel(line, 'k'), "");
  ASSERT_TRUE(ExitAndCheck(s));
}

// A console that hangs up without a hang-up signal (it is not the
// controlling terminal) ends the program as the signal would, and the port
// is free again.
TEST(Console, HungUpConsoleEndsTheProgram) {
  FarEnd line;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::ConsoleNotControlling);
  ASSERT_TRUE(s.ExpectTerminalReady());
  s.HangUpConsole();
  EXPECT_EQ(s.WaitExit(), 128 + SIGHUP);
  EXPECT_FALSE(line.Exclusive());
}

// Esc typed while an XModem receive waits for a silent sender ends that
// wait: the abort sequence follows at once, with no NAK for the wait first,
// and the Esc does not go out as a key.
TEST(Console, EscDuringAReceiveEndsTheWait) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  std::string got;
  ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));
  ASSERT_EQ(got, "\x15");  // the start NAK: the first header wait begins
  s.Send("\x1b");
  ASSERT_TRUE(s.Expect("XModem download aborted.", Ms(5000))) << "the wait went on";
  ASSERT_TRUE(s.Expect("XModem receive failed"));
  got.clear();
  const std::string abort = "\x18\x18\x18\x08\x08\x08";
  ReadExactly(line.master(), abort.size(), Ms(2000), &got);
  EXPECT_EQ(Escaped(got), Escaped(abort)) << "the wait Esc was typed in ran out first";
  const std::string after = ReadFor(line.master(), Ms(500));
  EXPECT_EQ(after.find('\x15'), std::string::npos) << "a second wait ran: \"" << Escaped(after) << "\"";
  EXPECT_EQ(after.find('\x1b'), std::string::npos) << "the Esc went out as a key";
  ASSERT_TRUE(ExitAndCheck(s));
}

// Esc, then another key typed a moment later, while an XModem receive
// waits for a silent sender: the Esc ends the receive, and the key behind
// it is either flushed with it or, typed after the check that saw the Esc,
// handled by the terminal once the receive has returned -- never taken
// together with the Esc as one Alt key, however the keyboard is read.
struct FollowUp {
  const char* name;
  const char* key;
  int afterMs;  // typed this long after the Esc
};

void PrintTo(const FollowUp& f, std::ostream* os) { *os << f.name; }

class EscThenAKey : public testing::TestWithParam<FollowUp> {};

TEST_P(EscThenAKey, DuringAReceiveStillEndsIt) {
  const FollowUp& f = GetParam();
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  std::string got;
  ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));
  ASSERT_EQ(got, "\x15");  // the start NAK: the first header wait (10 s) begins
  s.Send("\x1b");
  std::this_thread::sleep_for(Ms(f.afterMs));
  s.Send(f.key);
  // Within the first wait: the next one would end 20 s after the NAK.
  ASSERT_TRUE(s.Expect("XModem download aborted.", Ms(16000)));
  ASSERT_TRUE(s.Expect("XModem receive failed"));
  got.clear();
  const std::string abort = "\x18\x18\x18\b\b\b";
  EXPECT_TRUE(ReadUntil(line.master(), abort, Ms(2000), &got)) << Escaped(got);
  // The key, when it is handled after the receive, may come in the same
  // read as the abort.
  const std::string key = got.starts_with(abort) ? got.substr(abort.size()) : std::string();
  EXPECT_TRUE(got.starts_with(abort)) << "a second wait ran, or the key went out: " << Escaped(got);
  // A key typed once the abort is shown is the terminal's again: the
  // follow-up key, when it was not flushed, goes out just before it.
  s.Send("#");
  const std::string after = key + BeforeSentinel(line, '#');
  EXPECT_TRUE(after.empty() || after == f.key) << "after the abort: " << Escaped(after);
  ASSERT_TRUE(ExitAndCheck(s));
}

INSTANTIATE_TEST_SUITE_P(Keys, EscThenAKey,
                         testing::Values(FollowUp{"Enter", "\r", 300}, FollowUp{"Q", "q", 100},
                                         FollowUp{"Digit", "7", 200}, FollowUp{"Tab", "\t", 150},
                                         FollowUp{"Backspace", "\x7f", 250}),
                         [](const testing::TestParamInfo<FollowUp>& info) { return std::string(info.param.name); });

// Esc, then a key typed a moment later, are two keys, both sent; Esc and a
// key in one write (Alt as terminals send it) are one, not sent; a cursor
// key split by a slow link is still one key.
TEST(Console, EscAndAKeyTypedApartAreTwoKeys) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send("\x1b");
  std::this_thread::sleep_for(Ms(45));
  s.Send(":");
  s.Send("\x1b:");  // Alt-:
  s.Send("\x1b[");
  std::this_thread::sleep_for(Ms(2));
  s.Send("A");
  s.Send("#");
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), Escaped("\x1b:"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// The bytes of a report or a key typed one at a time, 6 ms apart (a slow
// link, a busy terminal): each comes well within the grace after the one
// before it, so they stay together however long the whole takes: a cursor
// report reaches the remote side whole, and Ctrl-Up is one extended key,
// not sent, rather than Esc and keys of their own.
TEST(Console, BytesTypedCloseTogetherStayOneKeyHoweverLongTheKey) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  struct Case {
    const char* name;
    std::string typed;
    std::string sent;
  };
  const Case cases[] = {
      {"cursor report", "\x1b[12;40R", "\x1b[12;40R"},
      {"mouse report", "\x1b[<0;112;45M", "\x1b[<0;112;45M"},
      {"colour answer", "\x1b]10;rgb:0/0/0\x07", "\x1b]10;rgb:0/0/0\x07"},
      {"Ctrl-Up", "\x1b[1;5A", ""},
      {"F12", "\x1b[24~", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine that holds the test up for the whole grace between two
    // bytes has typed them apart; such a try does not count.
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
      long long longestGap = 0;
      auto last = Clock::now();
      for (char b : c.typed) {
        s.Send(std::string(1, b));
        longestGap = std::max(longestGap, MsSince(last));
        last = Clock::now();
        std::this_thread::sleep_for(Ms(6));
      }
      std::this_thread::sleep_for(Ms(40));
      s.Send("#");
      const std::string got = BeforeSentinel(line, '#');
      if (longestGap >= 15) continue;
      judged = true;
      EXPECT_EQ(Escaped(got), Escaped(c.sent));
    }
    EXPECT_TRUE(judged) << "the test was never able to type the bytes close together";
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// Answers a remote program asked the terminal for, and the events it turned
// on, go to the remote side as they came; keys that look alike do not.
TEST(Console, TerminalReportsGoToTheRemoteSide) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string reports[] = {
      "\x1b[24;80R",
      "\x1b[1;3R",
      "\x1b[?62;22c",
      "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",  // xterm as a VT420: 35 bytes
      "\x1b[?" + std::string(199, '1') + "c",    // longer than any key: whole, not in pieces
      "\x1b[>0;95;0c",
      "\x1b[0n",
      "\x1b[8;24;80t",
      "\x1b[?2004;2$y",
      "\x1b[I",
      "\x1b[O",
      "\x1b[<0;12;5M",
      "\x1b[M !!",
      "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
      "\x1b]10;rgb:0/0/0\x07",
      "\x1b[200~pasted text\x1b[201~",
  };
  std::string all;
  for (const std::string& r : reports) {
    s.Send(r);
    all += r;
    std::this_thread::sleep_for(Ms(5));
  }
  // Typed apart from the answers: what comes with an answer is sent with it.
  Session::PauseAsTyped();
  s.Send("\x1b[A\x1b[1;5P\x1b[3~#");  // Up, Ctrl-F1, Del
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), Escaped(all));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A long string answer (a clipboard read, OSC 52) goes to the remote side
// whole, however long; at a prompt it is no text typed.
TEST(Console, LongTerminalAnswersGoToTheRemoteSideWhole) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  const auto answer = [](std::size_t size, std::string_view end) {
    std::string a = "\x1b]52;c;";
    for (std::size_t i = 0; a.size() + end.size() < size; ++i) a += "QUJD"[i % 4];
    return a.append(end);
  };
  const std::string answers[] = {answer(327, "\x07"), answer(6000, "\x1b\\"), answer(20000, "\x07")};
  for (const std::string& a : answers) {
    SCOPED_TRACE(a.size());
    s.Send(a + "#");
    const std::string got = BeforeSentinel(line, '#');
    EXPECT_EQ(got.size(), a.size());
    EXPECT_TRUE(got == a) << Escaped(got.substr(0, 80));
  }
  Session::PauseAsTyped();
  s.Send("\033a");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send(answers[0]);
  Session::PauseAsTyped();
  s.Send("no-such-file\r");
  EXPECT_TRUE(s.Expect(AsRawMessage("\nOpen error: no-such-file\r\n")));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A character a line prompt refuses because the line is full rings the
// bell, so an answer cut at its limit is not cut silently: 64 characters
// for a file name to send or to receive into, 4 for the exit answer.  The
// answer as far as the limit is what the command goes on with.
TEST(Console, FullPromptLineRingsTheBell) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  struct Prompt {
    const char* key;
    const char* prompt;
    std::string full;     // as many characters as the prompt takes
    std::string outcome;  // what the command shows for that answer
  };
  const Prompt prompts[] = {
      {"\033a", "Enter file name: ", std::string(64, 'n'), "Open error: " + std::string(64, 'n')},
      {"\033r", "Enter receive filename: ", "no/such/" + std::string(56, 'n'), "XModem receive failed"},
      {"\033x", "Exit to DOS? ", "nnnn", ""},
  };
  for (const Prompt& p : prompts) {
    SCOPED_TRACE(p.prompt);
    s.Send(p.key);
    ASSERT_TRUE(s.Expect(p.prompt));
    s.Send(p.full + "xyz");
    EXPECT_TRUE(s.ExpectExactly(p.full + "\a\a\a"));
    s.Send("\r");
    EXPECT_TRUE(s.Expect(p.outcome));
    EXPECT_TRUE(KeyReachesLine(s, line, "k"));  // back in the terminal
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
