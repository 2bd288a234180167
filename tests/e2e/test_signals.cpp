// SPDX-License-Identifier: MIT
// The ways out that are not Alt-X: a terminating signal in the middle of a
// burst restores the console, frees the port for the next opener with the
// read timing (VMIN, VTIME) it had, and leaves in the capture file every
// byte that was shown; a fatal start-up exit frees the port too; a write that would raise SIGPIPE or SIGXFSZ fails where it
// happens instead of ending the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

using namespace vtest;

namespace {

// The next program that reads the line finds the read timing it had before
// Veltrax opened it.
void ExpectReadTimingAsBefore(const termios& before, const FarEnd& line) {
  const termios after = line.Line();
  EXPECT_EQ(int(after.c_cc[VMIN]), int(before.c_cc[VMIN])) << "VMIN";
  EXPECT_EQ(int(after.c_cc[VTIME]), int(before.c_cc[VTIME])) << "VTIME";
}

class SignalEnd : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnd, RestoresConsoleAndKeepsEveryShownByte) {
  const int sig = GetParam();
  FarEnd line;
  const termios lineBefore = line.Line();
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:19200,N,8,1", "cap.bin"}));

  std::mt19937 random(static_cast<unsigned>(sig));
  // No line feeds: the console's own output processing comes back with the
  // restore and may turn a line feed of a screen write still in progress
  // into CR LF, which is the terminal's doing, not a byte shown.
  std::string burst(4 << 20, '\0');
  for (char& c : burst) {
    do c = static_cast<char>(random());
    while (c == '\n');
  }
  // Stops a few seconds after nobody reads any more.
  std::thread sender([&] { WriteAll(line.master(), burst, Ms(3000)); });

  ASSERT_TRUE(s.Expect(burst.substr(0, 4096)));  // the burst is streaming in
  s.Signal(sig);
  EXPECT_EQ(s.WaitExit(), 128 + sig);
  sender.join();

  EXPECT_TRUE(SameTermios(s.ConsoleBefore(), s.ConsoleNow())) << TermiosDifference(s.ConsoleBefore(), s.ConsoleNow());
  EXPECT_FALSE(line.Exclusive()) << "the port is left held against the next opener";
  ExpectReadTimingAsBefore(lineBefore, line);
  const std::string shown = burst.substr(0, 4096) + s.Unmatched();
  const std::string captured = ReadFile(s.Path("cap.bin"));
  ASSERT_GE(captured.size(), shown.size());
  EXPECT_TRUE(captured.compare(0, shown.size(), shown) == 0) << "the capture file lacks bytes that were shown";
  EXPECT_TRUE(burst.compare(0, captured.size(), captured) == 0) << "the capture file holds bytes never sent";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd,
                         ::testing::Values(SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Fatal start-up exits after the port was opened leave it free for the next
// opener.
TEST(FatalExit, LeavesThePortFree) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"COM1:9600,E,7,1"}, "Line characteristics error"},  // a pseudo-terminal takes only 8 bits, no parity
      {{"COM1:9600,N,8,1", "no/such/dir/cap.txt"}, "\nErr: no/such/dir/cap.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FarEnd line;
    const termios lineBefore = line.Line();
    Session s;
    s.Start(c.args, {line.EnvFor("COM1")}, Streams::Pipes);
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_NE((s.Output() + s.Errors()).find(c.message), std::string::npos);
    EXPECT_FALSE(line.Exclusive()) << "the port is left held against the next opener";
    ExpectReadTimingAsBefore(lineBefore, line);
  }
}

// `veltrax ... | head -0`: the messages cannot be written, the session goes
// on on the terminal.
TEST(WriteSignals, MessagesToAPipeWithoutReader) {
  FarEnd line;
  Session s;
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")}, Streams::ConsoleStdoutUnread);
  ASSERT_TRUE(s.WaitRawMode());
  ASSERT_TRUE(WriteAll(line.master(), "still here"));
  EXPECT_TRUE(s.Expect("still here"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A capture file that reaches the file-size limit: a capture write error,
// and the terminal goes on.
TEST(WriteSignals, CaptureFileAtTheSizeLimit) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.bin"}));
  const rlimit small{1000, 1000};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  const std::string block(600, 'c');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteAll(line.master(), block));
    EXPECT_TRUE(s.Expect(block));
  }
  EXPECT_NE(s.Output().find("Capture file write error"), std::string::npos);
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace

namespace {

// Started with the hang-up signal ignored (as nohup starts a program), the
// program outlives a hang-up signal from elsewhere and goes on working; its
// console hanging up still ends it as the signal would have.
TEST(HangUp, IgnoredWhenInheritedButTheConsolesOwnStillEnds) {
  FarEnd line;
  Session s;
  s.RunUnder({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""});
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")});
  ASSERT_TRUE(s.ExpectTerminalReady());
  s.Signal(SIGHUP);
  ASSERT_TRUE(WriteAll(line.master(), "after the signal"));
  EXPECT_TRUE(s.Expect("after the signal")) << "the hang-up signal ended the program";
  s.Send("k");
  std::string got;
  EXPECT_TRUE(ReadUntil(line.master(), "k", kLongWait, &got)) << Escaped(got);
  s.HangUpConsole();
  EXPECT_EQ(s.WaitExit(), 128 + SIGHUP);
  EXPECT_FALSE(line.Exclusive()) << "the port is left held against the next opener";
}

}  // namespace
