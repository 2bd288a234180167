// SPDX-License-Identifier: MIT
#include "support/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/child_process.h"

namespace vtest {

namespace {

// Runs the program on a pseudo-terminal or on pipes and lets the test follow what it shows while
// it runs. Start prepares the descriptors, launches the child and gives each collected stream a
// reader thread. The readers append under mu_ and signal changed_; the Expect calls wait on that
// and move the stream's match point forward. WaitExit reaps the child before it joins the readers,
// so that the search for sanitizer reports covers the last output. A session is meant for one
// Start, since nothing resets the match points or the reaped state.
constexpr const char kReadyText[] = "Alt-X will end this program";

// A user's terminal: the kernel's defaults for a new pseudo-terminal with
// UTF-8 input on, as a desktop terminal sets it.
termios UserTerminal(int slave) {
  termios t{};
  if (tcgetattr(slave, &t) != 0) ADD_FAILURE() << "tcgetattr on the console failed";
  t.c_iflag |= ICRNL | IXON | IUTF8;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN | ECHOCTL | ECHOKE;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);  // nothing useful to do on failure
  fd = -1;
}

// A sanitizer's report in what the program showed is a failure of the run,
// also where the sanitizer lets the program go on (ThreadSanitizer).
void CheckForSanitizerReports(const std::string& shown) {
  for (const char* marker :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    std::size_t at = shown.find(marker);
    if (at != std::string::npos) {
      // The excerpt is cut at 4000 characters, and the loop goes on, so output with several kinds
      // of report records a failure for each kind.
      ADD_FAILURE() << "the program reported \"" << marker << "\":\n" << shown.substr(at, 4000);
    }
  }
}

}  // namespace

Session::Session() = default;

Session::~Session() {
  // Once a child is reaped, the kernel may give its pid to another process, so only an unreaped
  // one is killed.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);  // may already have ended; WaitChild reaps it either way
    WaitChild(pid_, Ms(5000));
  }
  // No waiting for the end of the streams here: the readers are told to stop and notice it within
  // one poll of 100 ms. They must be joined before the descriptors they poll are closed below.
  JoinReaders(Ms(0));
  if (!checked_) CheckForSanitizerReports(Output() + Errors());
  CloseIfOpen(input_);
  CloseIfOpen(out_.fd);
  CloseIfOpen(err_.fd);
  CloseIfOpen(stdout_.fd);
  CloseIfOpen(stalled_);
}

void Session::Start(const std::vector<std::string>& args, const std::vector<std::string>& env, Streams streams) {
  ChildLaunch child;
  child.argv = launcher_;
  // The launcher's words come first, so with nohup set the child runs nohup and the program is its
  // first argument.
  child.argv.push_back(VELTRAX_BIN);
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = env;
  child.workdir = dir_.path();
  // These are the test's copies of the ends the child uses; they are kept here so that they can be
  // closed once the child has its own.
  int childEnds[3] = {-1, -1, -1};
  if (streams != Streams::Pipes) {
    int master = -1;
    int slave = -1;
    winsize size{24, 80, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty for the console failed";
      return;
    }
    before_ = UserTerminal(slave);
    // The settings are read back after they are set, so before_ holds what the kernel really kept
    // and the comparison after the exit is like with like.
    if (tcsetattr(slave, TCSANOW, &before_) != 0 || tcgetattr(slave, &before_) != 0) {
      ADD_FAILURE() << "cannot set up the console";
    }
    // The child must not inherit the master: a copy held there would keep the console alive after
    // HangUpConsole closes this one.
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0) ADD_FAILURE() << "fcntl failed";
    child.in = child.out = child.err = slave;
    if (streams != Streams::ConsoleNotControlling) child.controllingTty = slave;
    childEnds[0] = slave;
    input_ = master;
    out_.fd = master;
    if (streams == Streams::ConsoleStdinNull) child.in = -1;  // /dev/null
    if (streams == Streams::ConsoleStdoutPiped || streams == Streams::ConsoleStdoutUnread ||
        streams == Streams::ConsoleStdoutStalled) {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
      }
      // Only standard output moves to the pipe; standard error stays on the console.
      child.out = childEnds[1] = out[1];
      stdout_.fd = out[0];
      // With the only read end closed before the child starts, its first write to standard output
      // meets a broken pipe.
      if (streams == Streams::ConsoleStdoutUnread) CloseIfOpen(stdout_.fd);
      if (streams == Streams::ConsoleStdoutStalled) {
        if (fcntl(out[0], F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << "cannot make the pipe small";
        // Moving the descriptor out of stdout_ keeps StartReader from being called for it below.
        // The pipe then fills up and a blocking write by the program waits.
        stalled_ = stdout_.fd;
        stdout_.fd = -1;
      }
    }
  } else {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    child.in = in[0];
    child.out = out[1];
    child.err = err[1];
    childEnds[0] = in[0];
    childEnds[1] = out[1];
    childEnds[2] = err[1];
    input_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
  }
  pid_ = SpawnChild(child);
  // Closed only after the spawn, when the child holds its own copies. If the test kept these open,
  // the readers would not see the streams end when the program does.
  for (int& fd : childEnds) CloseIfOpen(fd);
  StartReader(out_);
  if (err_.fd >= 0) StartReader(err_);
  if (stdout_.fd >= 0) StartReader(stdout_);
}

void Session::StartReader(Stream& s) {
  // The thread refers to the session and its stream directly, so both must stay in place until
  // JoinReaders has joined it.
  s.reader = std::thread([this, &s] {
    std::array<char, 65536> buf;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopReaders_) break;
        // The reader closes the master itself, so the descriptor is not closed while this thread
        // is polling it. input_ is the same descriptor in console mode and is cleared with it.
        if (hangUp_ && &s == &out_) {
          CloseIfOpen(s.fd);
          input_ = -1;
          break;
        }
      }
      pollfd p{s.fd, POLLIN, 0};
      // The time limit brings a quiet stream's reader back to the top, where it looks at
      // stopReaders_ and hangUp_.
      int ready = poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = read(s.fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) break;  // end of file, or EIO once the console's last user is gone
      s.bytes.append(buf.data(), static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    // The lock taken inside the loop is released by the break, so taking mu_ again here does not
    // deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    s.ended = true;
    changed_.notify_all();
  });
}

void Session::JoinReaders(Ms timeout) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, timeout, [this] {
      // A negative descriptor means that stream has no reader, so it is not waited for.
      return out_.ended && (err_.fd < 0 || err_.ended) && (stdout_.fd < 0 || stdout_.ended);
    });
    // Set even when the wait timed out, so that a stream held open by some other process cannot
    // block the joins. These come after the lock is released, because the readers need mu_ to
    // finish.
    stopReaders_ = true;
  }
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
  if (stdout_.reader.joinable()) stdout_.reader.join();
}

bool Session::ExpectOn(Stream& s, std::string_view text, Ms timeout, const char* what) {
  std::unique_lock<std::mutex> lock(mu_);
  std::size_t at = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    // Each wake-up searches again from the match point, not just the new bytes, so a text split
    // over two reads is found. A stream that has ended stops the wait early, after its last bytes
    // were searched.
    at = s.bytes.find(text, s.matched);
    return at != std::string::npos || s.ended;
  });
  if (at == std::string::npos) {
    std::fprintf(stderr, "expected on %s: \"%s\"\n  seen after the last match: \"%s\"\n", what, Escaped(text).c_str(),
                 Escaped(std::string_view(s.bytes).substr(s.matched)).c_str());
    return false;
  }
  s.matched = at + text.size();
  return true;
}

bool Session::Expect(std::string_view text, Ms timeout) { return ExpectOn(out_, text, timeout, "the console"); }

bool Session::ExpectErr(std::string_view text, Ms timeout) { return ExpectOn(err_, text, timeout, "standard error"); }

bool Session::ExpectStdout(std::string_view text, Ms timeout) {
  return ExpectOn(stdout_, text, timeout, "standard output");
}

bool Session::ExpectExactly(std::string_view bytes, Ms timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  Stream& s = out_;
  changed_.wait_for(lock, timeout, [&] { return s.bytes.size() - s.matched >= bytes.size() || s.ended; });
  // When too few bytes came, substr gives a shorter view; the loop below then stops short of
  // bytes.size() and the check fails.
  std::string_view seen = std::string_view(s.bytes).substr(s.matched, bytes.size());
  std::size_t i = 0;
  while (i < seen.size() && seen[i] == bytes[i]) ++i;
  if (i == bytes.size()) {
    s.matched += bytes.size();
    return true;
  }
  // The message starts up to 16 bytes before the difference: one at 40 is shown from 24, one at 5
  // from 0.
  std::size_t from = i < 16 ? 0 : i - 16;
  std::fprintf(
      stderr, "expected %zu exact bytes, %zu came; first difference at %zu\n  expected: \"%s\"\n  seen:     \"%s\"\n",
      bytes.size(), seen.size(), i, Escaped(bytes.substr(from, 48)).c_str(), Escaped(seen.substr(from, 48)).c_str());
  return false;
}

bool Session::ExpectTerminalReady(Ms timeout) {
  // The line end too, so that the match point is where received bytes will
  // start (it may show as CR LF or CR CR LF: the message can be written
  // before or after the console leaves cooked mode).
  return Expect(kReadyText, timeout) && Expect("\n", timeout) && WaitRawMode(timeout);
}

bool Session::WaitRawMode(Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    termios t = ConsoleNow();
    if ((t.c_lflag & (ICANON | ECHO)) == 0) return true;
    // The mode is looked at before the clock, so even a zero timeout gets one check.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "the console never left canonical mode and echo\n");
      return false;
    }
    std::this_thread::sleep_for(Ms(10));
  }
}

void Session::Send(std::string_view keys) {
  constexpr std::size_t kShown = 80;  // a long paste is named by its start
  if (!WriteAll(input_, keys))
    ADD_FAILURE() << "cannot type \"" << Escaped(keys.substr(0, kShown)) << (keys.size() > kShown ? "\"..." : "\"");
}

void Session::PauseAsTyped() { std::this_thread::sleep_for(Ms(100)); }

void Session::Signal(int sig) {
  if (pid_ > 0 && !reaped_ && kill(pid_, sig) != 0) ADD_FAILURE() << "kill failed: " << std::strerror(errno);
}

void Session::HangUpConsole() {
  std::unique_lock<std::mutex> lock(mu_);
  hangUp_ = true;
  // The wait releases mu_, which the reader needs to see hangUp_; it may take one poll of 100 ms
  // to do so.
  changed_.wait_for(lock, kLongWait, [this] { return out_.ended; });
}

std::optional<int> Session::WaitExit(Ms timeout) {
  if (pid_ <= 0 || reaped_) {
    ADD_FAILURE() << "no program running";
    return std::nullopt;
  }
  std::optional<ChildEnd> end = WaitChild(pid_, timeout);
  // Set whatever the outcome, so that Signal and the destructor leave this pid alone from now on.
  reaped_ = true;
  JoinReaders(Ms(5000));
  // Done before the early returns below, so a report is recorded also for a run that timed out or
  // died by a signal.
  CheckForSanitizerReports(Output() + Errors() + Stdout());
  checked_ = true;
  if (!end) {
    ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms and was killed; it showed \""
                  << Escaped(Output()) << "\"";
    return std::nullopt;
  }
  if (!end->exited) {
    ADD_FAILURE() << "the program was ended by signal " << end->signal << "; it showed \"" << Escaped(Output()) << "\"";
    return std::nullopt;
  }
  return end->code;
}

std::string Session::Output() const {
  // The readers may be appending at this moment, so the bytes are copied under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  return out_.bytes;
}

std::string Session::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.bytes;
}

std::string Session::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_.bytes;
}

std::string Session::Unmatched() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.bytes.substr(out_.matched);
}

termios Session::ConsoleNow() const {
  termios t{};
  // On Linux the master answers with the settings of the slave side, so the test needs no slave
  // descriptor of its own.
  if (tcgetattr(input_, &t) != 0) ADD_FAILURE() << "tcgetattr on the console master failed";
  return t;
}

bool SameTermios(const termios& a, const termios& b) { return TermiosDifference(a, b).empty(); }

// Equal settings must give an empty string, because SameTermios decides by that alone.
std::string TermiosDifference(const termios& a, const termios& b) {
  std::string diff;
  char line[96];
  auto flag = [&](const char* name, unsigned long x, unsigned long y) {
    if (x != y) {
      std::snprintf(line, sizeof line, "%s %#lx vs %#lx; ", name, x, y);
      diff += line;
    }
  };
  flag("c_iflag", a.c_iflag, b.c_iflag);
  flag("c_oflag", a.c_oflag, b.c_oflag);
  flag("c_cflag", a.c_cflag, b.c_cflag);
  flag("c_lflag", a.c_lflag, b.c_lflag);
  flag("ispeed", cfgetispeed(&a), cfgetispeed(&b));
  flag("ospeed", cfgetospeed(&a), cfgetospeed(&b));
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      std::snprintf(line, sizeof line, "c_cc[%d] %#x vs %#x; ", i, a.c_cc[i], b.c_cc[i]);
      diff += line;
    }
  }
  return diff;
}

}  // namespace vtest
