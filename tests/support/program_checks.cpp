// SPDX-License-Identifier: MIT
#include "support/program_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vtest {

// Judges a running program from outside: its CPU time comes from /proc, keys are typed through the
// Session and looked for at the far end, and its end is checked by exit code and console settings.
// The checks that return an AssertionResult stop at the first step that fails and carry the
// reason. ExitAndCheck only brings up the exit question and leaves the rest to AnswerExitAndCheck,
// which compares against the settings Session::Start saved.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ')' is the one that closes the name, since the name may hold a ')' of its own.
  const std::size_t at = text.rfind(')');  // the command name may hold blanks
  if (at == std::string::npos) return -1;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(text.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  // The kernel counts in clock ticks: 250 ticks at 100 a second make 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void ExpectNoSpinFor(const Session& s, Ms span) {
  const double before = CpuSeconds(s.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double used = CpuSeconds(s.pid()) - before;
  // The wall time is measured, not taken from span, because a sleep can overrun on a loaded
  // machine. If it lasts 2 s, the program must use less than 1 s of CPU.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(before, 0);
  EXPECT_LT(used, wall / 2) << "the program used " << used << " s of CPU in " << wall << " s";
}

testing::AssertionResult KeyReachesLine(Session& s, const FarEnd& line, std::string_view key) {
  s.Send(key);
  std::string got;
  (void)ReadExactly(line.master(), key.size(), kLongWait, &got);  // what came is compared below
  if (got == key) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the far end got \"" << Escaped(got) << "\" for the key \"" << Escaped(key)
                                     << "\"";
}

testing::AssertionResult StartTerminal(Session& s, const FarEnd& line, const std::vector<std::string>& args) {
  s.Start(args, {line.EnvFor("COM1")});
  if (s.ExpectTerminalReady()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the terminal did not start on " << (args.empty() ? "" : args[0]);
}

testing::AssertionResult ExitAndCheck(Session& s) {
  s.Send("\x1bx");
  if (!s.Expect("Exit to DOS? ")) return testing::AssertionFailure() << "no exit question";
  return AnswerExitAndCheck(s);
}

testing::AssertionResult AnswerExitAndCheck(Session& s, std::string_view answer) {
  s.Send(answer);
  const std::optional<int> code = s.WaitExit();
  // An empty optional also compares unequal to 0, so a run without an exit code fails here too.
  if (code != 0) {
    return testing::AssertionFailure() << "exit code " << (code ? std::to_string(*code) : "none");
  }
  if (!SameTermios(s.ConsoleBefore(), s.ConsoleNow())) {
    return testing::AssertionFailure() << "the console's settings differ: "
                                       << TermiosDifference(s.ConsoleBefore(), s.ConsoleNow());
  }
  return testing::AssertionSuccess();
}

}  // namespace vtest
