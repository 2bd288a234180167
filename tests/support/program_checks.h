// SPDX-License-Identifier: MIT
// Checks on a running program that several end-to-end tests make.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/far_end.h"
#include "support/fd_io.h"
#include "support/session.h"

namespace vtest {

// CPU seconds the process has used so far (all its threads); -1 when its
// /proc entry cannot be read.
double CpuSeconds(pid_t pid);

// Watches the program for `span`: a program that waits uses next to no CPU,
// one that spins uses nearly a whole core, and half of the wall time tells
// the two apart on a loaded machine.  Records a failure when it spun.
void ExpectNoSpinFor(const Session& s, Ms span);

// Starts the program with the arguments (the port settings, then perhaps a
// capture file), COM1 being the far end's line, and waits until its
// terminal runs (Session::ExpectTerminalReady).
[[nodiscard]] testing::AssertionResult StartTerminal(Session& s, const FarEnd& line,
                                                     const std::vector<std::string>& args = {"COM1:9600,N,8,1"});

// Types the key and checks that exactly its bytes are the next to reach the
// far end: the terminal sends keys to the line (again).
[[nodiscard]] testing::AssertionResult KeyReachesLine(Session& s, const FarEnd& line, std::string_view key);

// The check of a program's end that every end-to-end test makes: ends the
// program with Alt-X and "y"; succeeds when it exits with code 0 and the
// console settings exactly as they were before the start.  Console mode
// only.  Used as ASSERT_TRUE(ExitAndCheck(s)), so that a failure stops the
// test at once.
[[nodiscard]] testing::AssertionResult ExitAndCheck(Session& s);

// The same from the point where the exit question is already on the screen
// (the test has sent Alt-X and checked the question itself): types the
// answer, which must be one that ends the program, and checks as above.
[[nodiscard]] testing::AssertionResult AnswerExitAndCheck(Session& s, std::string_view answer = "y\r");

}  // namespace vtest
