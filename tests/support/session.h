// SPDX-License-Identifier: MIT
// A run of the program under test (VELTRAX_BIN), as a user would have it:
// on a console of its own, or with its standard streams on pipes.
//
//   Session s;                                  // makes the working directory
//   FarEnd line;
//   s.Start({"COM1:9600,N,8,1", "cap.txt"}, {line.EnvFor("COM1")});
//   ASSERT_TRUE(s.ExpectTerminalReady());
//   s.Send("\x1bx");                            // Alt-X
//   ASSERT_TRUE(s.Expect("Exit to DOS? "));
//   s.Send("y\r");
//   EXPECT_EQ(s.WaitExit(), 0);
//
// Console mode: the program's standard input, output and error are the slave
// of a new pseudo-terminal, its controlling terminal, in the ordinary cooked
// mode of a user's terminal (echo, canonical input, signals, CR/NL mapping,
// output processing, UTF-8 input), 80x24.  Everything shown on it is
// collected by a reader thread as the console stream.
//
// Pipes mode: standard input is a pipe the test writes with Send; standard
// output and standard error are collected apart, exactly as written.
//
// The redirected-console modes: the console as above is the controlling
// terminal, but one standard stream is redirected as a user would do it
// (`veltrax ... > file`, `< /dev/null`, `| head -0`): standard output to a
// pipe collected as standard output (Stdout), standard input from
// /dev/null, standard output to a pipe whose reader has gone, or standard
// output to a pipe (of one page) that is kept open but never read.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd_io.h"
#include "support/temp_dir.h"

namespace vtest {

enum class Streams {
  Console,
  Pipes,
  ConsoleStdoutPiped,
  ConsoleStdinNull,
  ConsoleStdoutUnread,
  ConsoleStdoutStalled,
  ConsoleNotControlling,  // the console as above, but not the controlling terminal
};

struct Session {
  // Makes the working directory; nothing runs yet.
  Session();
  // Ends the program with SIGKILL if it still runs.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The program's working directory, and a path inside it.
  const std::string& dir() const { return dir_.path(); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

  // Has Start run the program through a launcher, as a user would type it:
  // RunUnder({"/usr/bin/nohup"}) starts `nohup VELTRAX_BIN args...`.
  void RunUnder(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // RunUnder(AsOrdinaryUser()): the program runs as the user nobody (the
  // tests run as root, which the kernel lets past some refusals).
  static std::vector<std::string> AsOrdinaryUser() {
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  // Starts VELTRAX_BIN with the arguments (after the program name) and the
  // environment entries ("NAME=value", over the test's own environment).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             Streams streams = Streams::Console);

  // Waits until text appears in the console stream (standard output in
  // pipes mode) after the point where the last match ended, and moves that
  // point past it.  On time-out returns false and prints what was seen.
  bool Expect(std::string_view text, Ms timeout = kLongWait);
  // The same on standard error (pipes mode only).
  bool ExpectErr(std::string_view text, Ms timeout = kLongWait);
  // The same on standard output in ConsoleStdoutPiped mode.
  bool ExpectStdout(std::string_view text, Ms timeout = kLongWait);
  // Waits until the stream holds at least bytes.size() bytes after the match
  // point and checks that they are exactly these bytes; moves the point past
  // them.  On mismatch or time-out returns false and prints where.
  bool ExpectExactly(std::string_view bytes, Ms timeout = kLongWait);

  // Waits for "Alt-X will end this program" and its line end, and for the
  // keyboard to have put the console into raw mode, so that keys typed from
  // now on are read as keys and received bytes are shown unprocessed; the
  // match point is then where received bytes will appear.
  bool ExpectTerminalReady(Ms timeout = kLongWait);
  // Waits until the console is out of canonical mode and echo.
  bool WaitRawMode(Ms timeout = kLongWait);

  // Types keys (Alt-X is "\x1bx"); in pipes mode writes to standard input.
  void Send(std::string_view keys);
  // Waits as long as a person takes at least between two keys: what is
  // sent after it is typed apart from what was sent before (bytes that
  // came within 20 ms of each other came as one, and what comes with a
  // terminal's answer or a paste's end is sent with it).
  static void PauseAsTyped();
  // Sends a signal to the program.
  void Signal(int sig);
  // Hangs the console up: its master is closed (the console stream ends).
  void HangUpConsole();

  // Waits for the program to end and for the streams to be read to their
  // end.  Returns its exit code; nullopt, with a failure recorded, when it
  // did not end by itself in time (it is then killed) or ended by a signal.
  // A sanitizer report in the program's output is recorded as a failure
  // (here, or when the session ends without WaitExit).
  std::optional<int> WaitExit(Ms timeout = kLongWait);

  // Everything collected so far.
  std::string Output() const;
  std::string Errors() const;
  std::string Stdout() const;
  // Output collected after the match point.
  std::string Unmatched() const;

  // The console's settings before the program started, and now (also after
  // the program has ended).  Console mode only.
  termios ConsoleBefore() const { return before_; }
  termios ConsoleNow() const;

  pid_t pid() const { return pid_; }

 private:
  struct Stream {
    int fd = -1;
    std::string bytes;
    std::size_t matched = 0;
    bool ended = false;
    std::thread reader;
  };
  void StartReader(Stream& s);
  void JoinReaders(Ms timeout);
  bool ExpectOn(Stream& s, std::string_view text, Ms timeout, const char* what);

  TempDir dir_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool checked_ = false;  // the output has been searched for sanitizer reports
  int input_ = -1;        // where Send writes: the console master or the stdin pipe
  Stream out_;
  Stream err_;
  Stream stdout_;     // ConsoleStdoutPiped: standard output apart from the console
  int stalled_ = -1;  // ConsoleStdoutStalled: the read end, never read
  termios before_{};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopReaders_ = false;
  bool hangUp_ = false;  // the console's reader is to close the master
};

// Equality of the settings a program can change (flags, control characters,
// speeds), and a description of where two differ.
bool SameTermios(const termios& a, const termios& b);
std::string TermiosDifference(const termios& a, const termios& b);

}  // namespace vtest
