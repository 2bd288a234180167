// SPDX-License-Identifier: MIT
// Alt-A and Alt-F uploads end to end: the program on a console of its own,
// its port a pseudo-terminal whose far end the test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/harness.h"
#include "support/line_reader.h"

using namespace vtest;

namespace {

constexpr char kAltA[] = "\033a";
constexpr char kAltF[] = "\033f";
constexpr Ms kBulkWait{180000};  // megabytes through the line, on a slow machine

// A terminal on a fresh line, ready for keys.
struct UploadTest : ::testing::Test {
  FarEnd line;
  Session s;

  // Alt-A or Alt-F, then the file name at its prompt.
  [[nodiscard]] testing::AssertionResult StartUpload(const char* key, const std::string& name) {
    s.Send(key);
    if (!s.Expect("\r\n\nEnter file name: ")) return testing::AssertionFailure() << "no file-name prompt";
    s.Send(name + "\r");
    return testing::AssertionSuccess();
  }

  // Types a key once the upload's bytes are all at the far end (at least
  // `expected` of them), and returns everything the far end had before that
  // key.  Keys typed after the upload's last Esc check go to the line again,
  // so the key also shows that the upload has given the keyboard back, and
  // anything sent beyond the expected bytes shows up before it.
  std::string UntilTypedKey(LineReader& reader, std::size_t expected) {
    s.Send("#");
    const auto before = reader.WaitForByte('#', expected, kBulkWait);
    EXPECT_TRUE(before.has_value()) << "the key typed after the upload never reached the line";
    return before.value_or("");
  }
};

// Whether the program holds a descriptor of path open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  const std::string want = std::filesystem::canonical(path).string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::array<char, PATH_MAX> target{};
    const ssize_t n = readlink(entry.path().c_str(), target.data(), target.size() - 1);
    if (n > 0 && want == std::string(target.data(), static_cast<std::size_t>(n))) return true;
  }
  return false;
}

// A text upload sends each line end as one CR and stops at the first
// Ctrl-Z; the same file in binary goes out byte for byte.
TEST_F(UploadTest, TextConvertsLineEndsBinaryDoesNot) {
  ASSERT_TRUE(StartTerminal(s, line));
  // The first CR LF straddles the 64-byte reads: bytes 63 and 64.
  const std::string file = std::string(63, 'x') + "\r\n" + "one\r\ntwo\nthree\rlast\r" + "\x1a" + "after the end\r\n" +
                           std::string("\0\xff", 2);
  WriteFile(s.Path("mixed.txt"), file);

  struct Case {
    const char* key;
    std::string sent;
  };
  const Case cases[] = {
      {kAltA, std::string(63, 'x') + "\r" + "one\rtwo\rthree\rlast\r"},
      {kAltF, file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Escaped(c.key));
    LineReader reader(line.master(), 4096, Ms(0));
    ASSERT_TRUE(StartUpload(c.key, "mixed.txt"));
    ASSERT_TRUE(reader.WaitForCount(c.sent.size(), kLongWait)) << "only " << reader.Count() << " bytes came";
    EXPECT_EQ(Escaped(UntilTypedKey(reader, c.sent.size())), Escaped(c.sent));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// A binary file, every byte value in it, arrives byte for byte in order,
// however the far end takes it.
struct BinaryCase {
  const char* name;
  std::size_t size;
  unsigned seed;
  std::size_t burst;  // the far end reads at most this much at a time
  Ms pause;           // and waits this long after each read
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class BinaryUpload : public UploadTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinaryUpload, EveryByteArrivesInOrder) {
  const BinaryCase& c = GetParam();
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string file = RandomBytesWithEveryValue(c.size, c.seed);
  WriteFile(s.Path("upload.bin"), file);
  LineReader reader(line.master(), c.burst, c.pause);
  ASSERT_TRUE(StartUpload(kAltF, "upload.bin"));
  ASSERT_TRUE(reader.WaitForCount(file.size(), kBulkWait)) << "only " << reader.Count() << " bytes came";
  const std::string got = UntilTypedKey(reader, file.size());
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file) << "the bytes at the far end differ from the file";
  ASSERT_TRUE(ExitAndCheck(s));
}

INSTANTIATE_TEST_SUITE_P(FarEnds, BinaryUpload,
                         ::testing::Values(
                             // Far larger than the pseudo-terminal holds, to a far end that reads
                             // as fast as it can.
                             BinaryCase{"LargeToAFastFarEnd", 1 << 20, 1, 65536, Ms(0)},
                             // Small bursts with pauses between them keep the line full most of
                             // the time.
                             BinaryCase{"ToASlowFarEnd", 192 << 10, 2, 256, Ms(5)}),
                         [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// Esc stops either upload after the block in flight, with the same message,
// and what the line had not yet sent is dropped: to a far end reading at
// 2400 bit/s, no more than that block reaches it after the message, beyond
// what the kernel keeps out of reach (the far side's line discipline
// buffer, 4 KiB).  The keys typed before Esc are dropped, the file is
// closed, and keys go to the line again afterwards.
TEST_F(UploadTest, EscapeAbortsAndDropsWhatIsQueued) {
  constexpr std::size_t kOutOfReach = 4096;
  constexpr std::size_t kBlockInFlight = 64;
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string path = s.Path("dots.txt");
  const std::string file(4 << 20, '.');
  WriteFile(path, file);
  for (const char* key : {kAltA, kAltF}) {
    SCOPED_TRACE(Escaped(key));
    // At this pace the upload would take hours: it is surely still running
    // when the keys come, with the line's queues full.
    LineReader reader(line.master(), LineReader::AtBitRate(2400));
    ASSERT_TRUE(StartUpload(key, "dots.txt"));
    ASSERT_TRUE(reader.WaitForCount(240, kLongWait));
    EXPECT_TRUE(HoldsOpen(s.pid(), path));
    s.Send("abc\x1b");
    ASSERT_TRUE(s.Expect(AsRawMessage("\r\nText upload aborted.\r\n")));
    const std::size_t before = reader.Count();
    reader.SetPace(LineReader::Unpaced());  // what is left comes at once

    // The typed key goes out only once the upload has returned.
    const std::string got = UntilTypedKey(reader, 0);
    EXPECT_FALSE(HoldsOpen(s.pid(), path)) << "the file is still open after the abort";
    EXPECT_LE(got.size() - before, kOutOfReach + kBlockInFlight)
        << "bytes reached the far end after the abort message: " << got.size() - before;
    EXPECT_EQ(got.find_first_not_of('.'), std::string::npos)
        << "a key typed during the upload reached the line: " << Escaped(got.substr(got.find_first_not_of('.')));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// Keys typed after the Esc that stops an upload, while the upload is still
// busy with its block, are thrown away with it: none reaches the far end
// once the upload returns, and a key typed afterwards does.  The upload
// looks for Esc once a second here; should it look in the moment between
// the Esc and the keys, they come after the abort and rightly go out, so
// that round says nothing and another is made.
TEST_F(UploadTest, KeysTypedAfterEscapeAreDropped) {
  ASSERT_TRUE(StartTerminal(s, line));
  WriteFile(s.Path("dots.txt"), std::string(1 << 20, '.'));
  bool judged = false;
  for (int round = 0; round < 3 && !judged; ++round) {
    // Nobody reads the line yet: it fills at once, and each write of the
    // upload then waits out the port's write time-out before Esc is seen.
    ASSERT_TRUE(StartUpload(kAltF, "dots.txt"));
    std::this_thread::sleep_for(Ms(500));
    const std::size_t shown = s.Output().size();
    s.Send("\x1b");
    std::this_thread::sleep_for(Ms(30));  // apart from the Esc, or it is an Alt key
    judged = s.Output().find("upload aborted", shown) == std::string::npos;
    s.Send("xyz");
    ASSERT_TRUE(s.Expect(AsRawMessage("\r\nText upload aborted.\r\n"), Ms(10000)));
    LineReader reader(line.master(), LineReader::Unpaced());
    std::this_thread::sleep_for(Ms(1500));
    const std::string got = UntilTypedKey(reader, 0);
    reader.Stop();
    if (!judged) continue;
    EXPECT_EQ(got.find_first_not_of('.'), std::string::npos)
        << "a key typed after the Esc reached the line: " << Escaped(got.substr(got.find_first_not_of('.')));
  }
  EXPECT_TRUE(judged) << "the abort came before the keys in every round";
  ASSERT_TRUE(ExitAndCheck(s));
}

// A file that cannot be opened: the message with the name as typed, and the
// terminal goes on in both directions.  The console itself, by any of its
// names, is such a file: an upload of it would send the user's own keys
// (passwords too) and eat the Esc that should stop it.
TEST_F(UploadTest, OpenErrors) {
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(std::filesystem::create_directory(s.Path("a dir")));
  int round = 0;
  for (const char* name :
       {"missing.txt", "", "a dir", "no such/dir/file", "/dev/tty", "/dev/stdin", "/proc/self/fd/0", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(StartUpload(round % 2 == 0 ? kAltA : kAltF, name));
    EXPECT_TRUE(s.Expect(AsRawMessage(std::string("\r\nOpen error: ") + name + "\r\n")));
    const std::string ping = "ping " + std::to_string(++round);
    ASSERT_TRUE(WriteAll(line.master(), ping));
    EXPECT_TRUE(s.Expect(ping));
    EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// A file that opens but cannot be read (/proc/self/mem fails with EIO at
// offset 0): the upload stops with a message of its own instead of taking
// the failure for the end of the file, and the terminal goes on.
TEST_F(UploadTest, ReadErrorStopsUpload) {
  ASSERT_TRUE(StartTerminal(s, line));
  for (const char* key : {kAltA, kAltF}) {
    SCOPED_TRACE(Escaped(key));
    ASSERT_TRUE(StartUpload(key, "/proc/self/mem"));
    EXPECT_TRUE(s.Expect(AsRawMessage("\r\nFile read error: /proc/self/mem\r\n")));
    EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// While the upload runs, what arrives on the line is shown on the screen and
// captured.  The far end reads nothing meanwhile, so the upload cannot get
// to the end of its file whatever the machine's speed.
TEST_F(UploadTest, ReceivedDataShownDuringUpload) {
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.bin"}));
  WriteFile(s.Path("big.bin"), std::string(4 << 20, 'u'));
  ASSERT_TRUE(StartUpload(kAltF, "big.bin"));
  std::string first;
  ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &first));  // it has begun

  const std::string news = "news from the far end\r\n\x07\x1b[1m";
  ASSERT_TRUE(WriteAll(line.master(), news));
  EXPECT_TRUE(s.Expect(news));

  s.Send("\x1b");
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\nText upload aborted.\r\n")));
  LineReader reader(line.master(), 65536, Ms(0));
  const std::string got = UntilTypedKey(reader, 0);
  EXPECT_EQ(got.find_first_not_of('u'), std::string::npos);
  reader.Stop();
  ASSERT_TRUE(ExitAndCheck(s));
  EXPECT_EQ(Escaped(ReadFile(s.Path("cap.bin"))), Escaped(news));
}

}  // namespace

namespace {

// A far end that stops reading in the middle of the file for a while:
// the block in flight when the line filled up is finished once it reads
// again, so the whole file arrives, in order, with nothing left out.
struct UploadPause : UploadTest, ::testing::WithParamInterface<int> {};

TEST_P(UploadPause, FarEndThatPausesGetsEveryByte) {
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string file = RandomBytes(256 << 10, 3);
  WriteFile(s.Path("paused.bin"), file);
  ASSERT_TRUE(StartUpload(kAltF, "paused.bin"));
  std::string first;
  ASSERT_TRUE(ReadExactly(line.master(), 64 << 10, kLongWait, &first));
  std::this_thread::sleep_for(std::chrono::seconds(GetParam()));  // the line fills; writes time out
  LineReader reader(line.master(), 65536, Ms(0));
  ASSERT_TRUE(reader.WaitForCount(file.size() - first.size(), kBulkWait)) << "only " << reader.Count() << " more";
  const std::string got = first + UntilTypedKey(reader, file.size() - first.size());
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file) << "the bytes at the far end differ from the file";
  EXPECT_EQ(s.Unmatched().find("upload"), std::string::npos) << Escaped(s.Unmatched());
  reader.Stop();
  ASSERT_TRUE(ExitAndCheck(s));
}

INSTANTIATE_TEST_SUITE_P(Seconds, UploadPause, ::testing::Values(3, 40));

// A far end that stops reading again and again, each time for longer than
// the port's write time-out (the write in flight ends having taken nothing
// or part of its block), and between stops reads a little: stall after
// stall, the upload goes on, for none of them lasts a minute, and the whole
// file arrives in order.
TEST_F(UploadTest, FarEndThatStallsOftenGetsEveryByte) {
  constexpr int kStalls = 64;
  constexpr std::size_t kBetweenStalls = 2048;
  constexpr Ms kStall{1500};
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string file = RandomBytes(kStalls * kBetweenStalls, 5);
  WriteFile(s.Path("stalls.bin"), file);
  ASSERT_TRUE(StartUpload(kAltF, "stalls.bin"));
  std::string got;
  int stalls = 0;
  while (got.size() < file.size()) {
    const std::size_t want = std::min(kBetweenStalls, file.size() - got.size());
    ASSERT_TRUE(ReadExactly(line.master(), want, kLongWait, &got))
        << "after " << stalls << " stalls only " << got.size() << " bytes came; " << Escaped(s.Unmatched());
    if (got.size() < file.size()) {
      std::this_thread::sleep_for(kStall);  // the line is full: the write in flight times out
      ++stalls;
    }
  }
  EXPECT_EQ(stalls, kStalls - 1);
  EXPECT_TRUE(got == file) << "the bytes at the far end differ from the file";
  LineReader reader(line.master(), 65536, Ms(0));
  EXPECT_EQ(UntilTypedKey(reader, 0).size(), 0u) << "more than the file went out";
  reader.Stop();
  EXPECT_EQ(s.Unmatched().find("Upload stopped"), std::string::npos) << Escaped(s.Unmatched());
  ASSERT_TRUE(ExitAndCheck(s));
}

// A far end that stalls until the line is full, then reads: the port takes
// only part of the block in flight, and the rest of that block follows
// exactly what was taken, nothing sent twice or left out.  A text upload's
// blocks are a byte short of 64 when each holds one line end, which the
// line's buffer does not divide: so the block meets a full line part-way.
TEST_F(UploadTest, BlockTakenInPartGoesOnFromWhereTheLineStopped) {
  ASSERT_TRUE(StartTerminal(s, line));
  std::string file;
  std::string sent;
  for (int i = 0; file.size() < (192 << 10); ++i) {
    char text[80];
    std::snprintf(text, sizeof text, "line %05d %051d", i, i * 7919);
    file.append(text).append("\r\n");
    sent.append(text).append("\r");
  }
  WriteFile(s.Path("lines.txt"), file);
  LineReader reader(line.master(), 65536, Ms(0), Reading::StallUntilFull);
  ASSERT_TRUE(StartUpload(kAltA, "lines.txt"));
  ASSERT_TRUE(reader.WaitForCount(sent.size(), kBulkWait)) << "only " << reader.Count() << " bytes came";
  // Compared before the key is typed: an upload that sends bytes again
  // may never end.
  const std::string got = reader.Got().substr(0, sent.size());
  const std::size_t at = std::mismatch(sent.begin(), sent.end(), got.begin()).first - sent.begin();
  ASSERT_EQ(at, sent.size()) << "the far end's bytes differ from the file's from here: \""
                             << Escaped(got.substr(at, 80)) << "\"";
  EXPECT_EQ(UntilTypedKey(reader, sent.size()).size(), sent.size()) << "more than the file went out";
  reader.Stop();
  ASSERT_TRUE(ExitAndCheck(s));
}

// A far end that never reads again: the upload stops with a message once
// the line has taken nothing for a minute, and what did go out is the
// start of the file, with no gap.  Esc ends such a stall at once.  The
// minute runs on while the port is away: a line lost during the stall that
// comes back as full as it went takes nothing either, and the upload stops
// about as soon as on the line that stayed -- not a minute after the
// return.
TEST_F(UploadTest, FarEndThatNeverReadsAgain) {
  enum class Stall { Esc, Minute, MinuteAcrossALoss };
  constexpr Ms kAway{30000};
  ASSERT_TRUE(StartTerminal(s, line));
  std::string file = RandomBytes(4 << 20, 4);
  std::replace(file.begin(), file.end(), '#', '$');  // the key typed afterwards marks the end
  WriteFile(s.Path("stuck.bin"), file);
  long long minuteMs = 0;  // how long the plain stall took to end the upload
  for (Stall stall : {Stall::Esc, Stall::Minute, Stall::MinuteAcrossALoss}) {
    SCOPED_TRACE(static_cast<int>(stall));
    ASSERT_TRUE(StartUpload(kAltF, "stuck.bin"));
    std::string got;
    ASSERT_TRUE(ReadExactly(line.master(), 64 << 10, kLongWait, &got));
    const Clock::time_point stalled = Clock::now();  // the far end reads no more from here
    std::this_thread::sleep_for(Ms(3000));           // stalled: each write waits out its time-out
    if (stall == Stall::Esc) {
      s.Send("\x1b");
      ASSERT_TRUE(s.Expect(AsRawMessage("\r\nText upload aborted.\r\n"), Ms(10000)));
    } else {
      if (stall == Stall::MinuteAcrossALoss) {
        line.CloseBothEnds();
        ASSERT_TRUE(s.Expect("port lost"));
        std::this_thread::sleep_for(kAway);
        line.Reopen(FarEnd::Backlog::Full);
        ASSERT_TRUE(s.Expect("port is back"));
      }
      ASSERT_TRUE(s.Expect(AsRawMessage("\r\nUpload stopped: the line has taken nothing for a minute\r\n"), kBulkWait));
      const long long tookMs = MsSince(stalled);
      EXPECT_GE(tookMs, 50000) << "stopped before the line had taken nothing for a minute";
      if (stall == Stall::Minute) minuteMs = tookMs;
      if (stall == Stall::MinuteAcrossALoss) {
        EXPECT_LT(tookMs, minuteMs + kAway.count() * 2 / 3) << "the minute started again when the port came back";
      }
    }
    LineReader reader(line.master(), 65536, Ms(0));
    const std::string more = UntilTypedKey(reader, 0);
    reader.Stop();
    if (stall == Stall::MinuteAcrossALoss) {
      EXPECT_EQ(more.find_first_not_of(FarEnd::kBacklogByte), std::string::npos) << "the full line took bytes";
      continue;  // what the lost line held went with it
    }
    got += more;
    ASSERT_LT(got.size(), file.size());
    EXPECT_TRUE(got == file.substr(0, got.size())) << "what went out is not the start of the file";
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace

namespace {

// An upload from a FIFO whose writer stalls: what came goes out, and Esc
// still ends the upload although no more bytes come.
TEST_F(UploadTest, StalledFifoStillAnswersEscape) {
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string fifo = s.Path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that stays, and stalls
  ASSERT_GE(writer, 0);
  for (const char* key : {kAltA, kAltF}) {
    SCOPED_TRACE(Escaped(key));
    const std::string text = std::string("from the fifo ") + (key + 1);
    ASSERT_TRUE(WriteAll(writer, text));
    ASSERT_TRUE(StartUpload(key, "in.fifo"));
    std::string got;
    ASSERT_TRUE(ReadExactly(line.master(), text.size(), kLongWait, &got));
    EXPECT_EQ(Escaped(got), Escaped(text));
    std::this_thread::sleep_for(Ms(1000));
    s.Send("\x1b");
    ASSERT_TRUE(s.Expect(AsRawMessage("\r\nText upload aborted.\r\n"), Ms(10000)));
  }
  close(writer);
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
