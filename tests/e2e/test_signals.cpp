// The ways out that are not Alt-X: a terminating signal in the middle of a
// burst restores the console and leaves in the capture file every byte that
// was shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>
#include <thread>

#include "support/harness.h"

using namespace vtest;

namespace {

class SignalEnd : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnd, RestoresConsoleAndKeepsEveryShownByte) {
  const int sig = GetParam();
  FarEnd line;
  Session s;
  s.Start({"COM1:19200,N,8,1", "cap.bin"}, {line.EnvFor("COM1")});
  ASSERT_TRUE(s.ExpectTerminalReady());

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

  EXPECT_TRUE(SameTermios(s.ConsoleBefore(), s.ConsoleNow()))
      << TermiosDifference(s.ConsoleBefore(), s.ConsoleNow());
  const std::string shown = burst.substr(0, 4096) + s.Unmatched();
  const std::string captured = ReadFile(s.Path("cap.bin"));
  ASSERT_GE(captured.size(), shown.size());
  EXPECT_TRUE(captured.compare(0, shown.size(), shown) == 0) << "the capture file lacks bytes that were shown";
  EXPECT_TRUE(burst.compare(0, captured.size(), captured) == 0) << "the capture file holds bytes never sent";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
