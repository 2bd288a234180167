// SPDX-License-Identifier: MIT
// The port goes away under a running terminal (an adapter unplugged, a
// board reset) and, in one case, comes back under the same name: the screen
// says so once each way, the program does not spin meanwhile, the line
// works again with the settings it had, and Alt-X ends the program at any
// moment.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/harness.h"

using namespace vtest;

namespace {

constexpr char kLost[] = "\r\nVeltrax: port lost; waiting for it to come back\r\n";
constexpr char kBack[] = "\r\nVeltrax: port is back\r\n";

// The line never comes back: one notice however long it stays away, no
// spinning, and Alt-X ends the program as always.
TEST(PortReturn, ALineThatNeverComesBack) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.txt"}));
  ASSERT_TRUE(WriteAll(line.master(), "last words"));
  ASSERT_TRUE(s.ExpectExactly("last words"));
  line.CloseBothEnds();
  ASSERT_TRUE(s.ExpectExactly(kLost));

  ExpectNoSpinFor(s, Ms(3000));
  EXPECT_EQ(s.Unmatched(), "") << "more than one notice, or anything else, while the line is gone";
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(Count(s.Output(), kLost), 1u) << Escaped(s.Output());
  EXPECT_EQ(ReadFile(s.Path("cap.txt")), "last words");
}

// The line comes back under the same name: it is opened again with the
// settings in force (2400 bit/s, two stop bits), bytes show again, keys go
// out again, and the capture file holds everything that was shown of the
// line on both sides of the gap (the notices are the program's own, not
// captured).
TEST(PortReturn, ALineThatComesBackGoesOnWithItsSettings) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:2400,N,8,2", "cap.txt"}));
  ASSERT_TRUE(WriteAll(line.master(), "before\r\n"));
  ASSERT_TRUE(s.ExpectExactly("before\r\n"));
  EXPECT_TRUE(KeyReachesLine(s, line, "a"));

  line.CloseBothEnds();
  ASSERT_TRUE(s.ExpectExactly(kLost));
  ExpectNoSpinFor(s, Ms(1500));
  line.Reopen();
  ASSERT_TRUE(s.ExpectExactly(kBack));

  const termios t = line.Line();
  EXPECT_EQ(BitRateOf(cfgetospeed(&t)), 2400);
  EXPECT_EQ(BitRateOf(cfgetispeed(&t)), 2400);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));

  ASSERT_TRUE(WriteAll(line.master(), "after\x01\xff"));
  EXPECT_TRUE(s.ExpectExactly("after\x01\xff"));
  EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  EXPECT_EQ(ReadFor(line.master(), Ms(200)), "") << "a key went out twice, or something else did";

  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(Count(s.Output(), kLost), 1u) << Escaped(s.Output());
  EXPECT_EQ(Count(s.Output(), kBack), 1u) << Escaped(s.Output());
  EXPECT_EQ(ReadFile(s.Path("cap.txt")), "before\r\nafter\x01\xff");
}

// A terminal at 9600 bit/s whose line then goes away.
bool StartAndLoseTheLine(FarEnd& line, Session& s) {
  if (!StartTerminal(s, line)) return false;
  line.CloseBothEnds();
  return s.Expect(kLost);
}

// Alt-X while the line is away, with the exit question open when it comes
// back: the notice waits until the answer's line is finished, never landing
// inside it, and the program still ends at once and cleanly.
TEST(PortReturn, AltXWhileTheLineIsAway) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartAndLoseTheLine(line, s));
  s.Send("\x1bx");
  ASSERT_TRUE(s.Expect("Exit to DOS? "));
  line.Reopen();  // reopened while nobody reads the port
  s.Send("n");
  ASSERT_TRUE(s.ExpectExactly("n"));
  std::this_thread::sleep_for(Ms(1500));  // three reopen attempts
  EXPECT_EQ(s.Unmatched(), "") << "a notice inside the line being typed";
  s.Send("\r");
  ASSERT_TRUE(s.Expect(kBack));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A paste while the line is away: the keys are dropped without waiting for
// the line, with one message at most, and Alt-X right behind them asks its
// question at once rather than after a second per key.
TEST(PortReturn, KeysTypedWhileTheLineIsAwayCostNoWaiting) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartAndLoseTheLine(line, s));
  s.Send("pasted while it is gone");  // 23 keys
  s.Send("\x1bx");
  EXPECT_TRUE(s.Expect("Exit to DOS? ", Ms(8000))) << "the keys waited for the line one by one";
  ASSERT_TRUE(AnswerExitAndCheck(s));
  EXPECT_LE(Count(s.Output(), "COM Driver reports error"), 1u) << Escaped(s.Output());
}

}  // namespace
