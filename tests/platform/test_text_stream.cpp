// SPDX-License-Identifier: MIT
// File streams: the text-mode rules over every way the bytes can be split
// between reads, binary mode unchanged, failures told apart from the end,
// and the open as the upload needs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/base/text_stream.h"
#include "support/fd_io.h"
#include "support/temp_dir.h"

namespace {

// A source over a string that gives at most `chunk` bytes per call (0: as
// many as asked) and, with failAtEnd, fails where the string ends.
struct StringSource {
  std::string bytes;
  std::size_t chunk = 0;
  bool failAtEnd = false;
  std::size_t pos = 0;
  int readsAfterEnd = 0;  // calls made once the source had nothing more
};

SourceResult ReadString(void* context, BYTE* buf, std::size_t n, std::size_t* got) {
  auto* s = static_cast<StringSource*>(context);
  *got = 0;
  if (s->pos == s->bytes.size()) {
    ++s->readsAfterEnd;
    return s->failAtEnd ? SourceResult::Failed : SourceResult::End;
  }
  std::size_t take = std::min(n, s->bytes.size() - s->pos);
  if (s->chunk != 0) take = std::min(take, s->chunk);
  std::copy_n(s->bytes.data() + s->pos, take, buf);
  s->pos += take;
  *got = take;
  return SourceResult::Data;
}

// Everything a stream delivers until it stops, checking each read's
// promises on the way: Data gives 1 to cb bytes, and the result that stops
// it (End or Failed) is given again by the next read.
struct Drained {
  std::string data;
  StreamResult last = StreamResult::Data;
};

template <typename ReadFn>
Drained Drain(ReadFn readOnce, USHORT cb) {
  Drained d;
  std::vector<BYTE> buf(cb + 8, 0xEE);
  for (int guard = 0; guard < 1 << 20; ++guard) {
    USHORT n = 999;
    const StreamResult r = readOnce(buf.data(), cb, &n);
    if (r != StreamResult::Data) {
      EXPECT_EQ(n, 0);
      USHORT again = 999;
      EXPECT_EQ(readOnce(buf.data(), cb, &again), r) << "the end or failure is not for good";
      EXPECT_EQ(again, 0);
      d.last = r;
      return d;
    }
    EXPECT_GE(n, 1) << "a read before the end delivered nothing";
    EXPECT_LE(n, cb);
    EXPECT_EQ(buf[cb], 0xEE) << "a read wrote past its count";
    d.data.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  ADD_FAILURE() << "the stream never ended";
  return d;
}

Drained DrainSource(StreamMode mode, StringSource* src, USHORT cb) {
  StreamState state{};
  const ByteSource source{ReadString, src};
  return Drain([&](BYTE* buf, USHORT n, PUSHORT got) { return StreamReadFrom(&state, mode, source, buf, n, got); }, cb);
}

Drained DrainFile(FileStream* f, USHORT cb) {
  return Drain([&](BYTE* buf, USHORT n, PUSHORT got) { return StreamRead(f, buf, n, got); }, cb);
}

struct TextCase {
  const char* what;
  std::string file;
  std::string read;
};

std::vector<TextCase> TextCases() {
  const std::string x63(63, 'x');
  // A file is read ahead in large reads: the rules hold across their seams.
  const std::string ahead(kStreamReadAhead - 1, 'a');
  return {
      {"empty file", "", ""},
      {"CR LF pairs", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"lone LF", "one\ntwo", "one\ntwo"},
      {"lone CR inside", "one\rtwo", "one\rtwo"},
      {"lone CR last", "one\r", "one\r"},
      {"only a CR", "\r", "\r"},
      {"CR before CR LF", "\r\r\n", "\r\n"},
      {"LF CR is no pair", "\n\r", "\n\r"},
      {"pairs back to back", "\r\n\r\n\r\n\r", "\n\n\n\r"},
      {"CR LF straddles 64", x63 + "\r\n" + "y", x63 + "\ny"},
      {"CR at 64, other byte next", x63 + "\rz", x63 + "\rz"},
      {"CR LF straddles a read-ahead", ahead + "\r\n" + ahead + "\r\n", ahead + "\n" + ahead + "\n"},
      {"Ctrl-Z past a read-ahead", ahead + "\r\n" + ahead + "\x1a" + "z", ahead + "\n" + ahead},
      {"Ctrl-Z in the middle",
       "ab\r\ncd\x1a"
       "ef\r\n",
       "ab\ncd"},
      {"Ctrl-Z first",
       "\x1a"
       "abc",
       ""},
      {"Ctrl-Z after a CR", "ab\r\x1a\n", "ab\r"},
      {"Ctrl-Z after a pair", "a\r\n\x1a\r\n", "a\n"},
      {"NUL and high bytes pass", std::string("\0\xff\x80\x7f", 4), std::string("\0\xff\x80\x7f", 4)},
  };
}

constexpr std::array<USHORT, 6> kReadSizes{1, 2, 3, 7, 64, 4096};

// Every case, whatever the read size and however the source splits its
// bytes (one at a time, three at a time, all it has).
TEST(TextStream, TextModeRules) {
  for (const TextCase& c : TextCases()) {
    for (USHORT cb : kReadSizes) {
      for (std::size_t chunk : {1u, 3u, 0u}) {
        SCOPED_TRACE(std::string(c.what) + ", read size " + std::to_string(cb) + ", chunk " + std::to_string(chunk));
        StringSource src{c.file, chunk};
        const Drained d = DrainSource(StreamMode::Text, &src, cb);
        EXPECT_EQ(vtest::Escaped(d.data), vtest::Escaped(c.read));
        EXPECT_EQ(d.last, StreamResult::End);
      }
    }
  }
}

// The same rules through a real file, in 64-byte reads as the upload makes
// them and in single bytes.
TEST(TextStream, TextModeOverAFile) {
  vtest::TempDir dir;
  for (const TextCase& c : TextCases()) {
    for (USHORT cb : {USHORT{1}, USHORT{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", read size " + std::to_string(cb));
      const std::string path = dir.Path("text");
      vtest::WriteFile(path, c.file);
      FileStream f{};
      ASSERT_EQ(StreamOpen(path.c_str(), StreamMode::Text, &f), 0);
      const Drained d = DrainFile(&f, cb);
      EXPECT_EQ(vtest::Escaped(d.data), vtest::Escaped(c.read));
      EXPECT_EQ(d.last, StreamResult::End);
      EXPECT_EQ(StreamClose(&f), 0);
    }
  }
}

// Nothing after the first Ctrl-Z is even read: a source that would fail
// there never gets the chance.
TEST(TextStream, NothingIsReadPastCtrlZ) {
  StringSource src{"abc\x1a", 0, /*failAtEnd=*/true};
  const Drained d = DrainSource(StreamMode::Text, &src, 64);
  EXPECT_EQ(d.data, "abc");
  EXPECT_EQ(d.last, StreamResult::End);
  EXPECT_EQ(src.readsAfterEnd, 0);
}

// Binary mode gives every byte unchanged (Ctrl-Z, CR, LF, NUL too) and
// returns short only at the end, however little the source gives per call.
TEST(TextStream, BinaryModeIsUnchanged) {
  std::string bytes;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  }
  bytes += "\r\n\x1a\r";
  for (USHORT cb : kReadSizes) {
    for (std::size_t chunk : {1u, 5u, 0u}) {
      SCOPED_TRACE("read size " + std::to_string(cb) + ", chunk " + std::to_string(chunk));
      StringSource src{bytes, chunk};
      StreamState state{};
      const ByteSource source{ReadString, &src};
      std::vector<BYTE> buf(cb);
      std::string got;
      std::size_t reads = 0;
      for (;;) {
        USHORT n = 0;
        const StreamResult r = StreamReadFrom(&state, StreamMode::Binary, source, buf.data(), cb, &n);
        if (r == StreamResult::End) break;
        ASSERT_EQ(r, StreamResult::Data);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        if (got.size() < bytes.size()) {
          ASSERT_EQ(n, cb) << "short read before the end, read " << reads;
        }
        ++reads;
      }
      EXPECT_TRUE(got == bytes) << "the bytes changed on the way";
    }
  }
}

// A failure is its own result, never the end: bytes read before it come
// first, then Failed, for good.  A CR whose next byte could not be looked at
// is kept.
TEST(TextStream, FailureIsToldApartFromTheEnd) {
  struct Case {
    const char* what;
    StreamMode mode;
    std::string before;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {"text, at once", StreamMode::Text, "", ""},
      {"text, after data", StreamMode::Text, "ab\r\ncd", "ab\ncd"},
      {"text, while looking past a CR", StreamMode::Text, "ab\r", "ab\r"},
      {"binary, at once", StreamMode::Binary, "", ""},
      {"binary, after data", StreamMode::Binary, "ab\x1a\r\n", "ab\x1a\r\n"},
  };
  for (const Case& c : cases) {
    for (USHORT cb : {USHORT{1}, USHORT{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", read size " + std::to_string(cb));
      StringSource src{c.before, 0, /*failAtEnd=*/true};
      const Drained d = DrainSource(c.mode, &src, cb);
      EXPECT_EQ(vtest::Escaped(d.data), vtest::Escaped(c.delivered));
      EXPECT_EQ(d.last, StreamResult::Failed);
    }
  }
}

// A file whose read fails for real: /proc/self/mem opens, but reading at
// offset 0 (never mapped) fails with EIO.
TEST(TextStream, FailingFileRead) {
  for (StreamMode mode : {StreamMode::Text, StreamMode::Binary}) {
    FileStream f{};
    ASSERT_EQ(StreamOpen("/proc/self/mem", mode, &f), 0);
    const Drained d = DrainFile(&f, 64);
    EXPECT_EQ(d.data, "");
    EXPECT_EQ(d.last, StreamResult::Failed);
    EXPECT_EQ(StreamClose(&f), 0);
  }
}

TEST(TextStream, Open) {
  vtest::TempDir dir;
  const std::string path = dir.Path("shared");
  vtest::WriteFile(path, "data");
  FileStream f{};

  // Missing, empty name, a directory: refused, nothing left open.
  EXPECT_EQ(StreamOpen(dir.Path("missing").c_str(), StreamMode::Binary, &f), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(StreamOpen("", StreamMode::Binary, &f), 0);
  EXPECT_EQ(StreamOpen(dir.path().c_str(), StreamMode::Text, &f), ERROR_ACCESS_DENIED);

  // A file another user holds locked opens, and the open takes no lock of
  // its own: others may lock it exclusively meanwhile and write to it.
  const int other = open(path.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(StreamOpen(path.c_str(), StreamMode::Binary, &f), 0);
  EXPECT_EQ(flock(other, LOCK_UN), 0);
  const int third = open(path.c_str(), O_RDWR);
  ASSERT_GE(third, 0);
  EXPECT_EQ(flock(third, LOCK_EX | LOCK_NB), 0) << "the stream holds a lock";
  close(third);
  close(other);
  EXPECT_EQ(DrainFile(&f, 64).data, "data");
  EXPECT_EQ(StreamClose(&f), 0);
  EXPECT_NE(StreamClose(&f), 0) << "closed twice";

  // The name is a path as typed, even one that reads like a device name.
  vtest::WriteFile(dir.Path("COM1"), "not a port");
  std::array<char, 4096> cwd{};
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const USHORT comRc = StreamOpen("COM1", StreamMode::Binary, &f);
  ASSERT_EQ(chdir(cwd.data()), 0);
  ASSERT_EQ(comRc, 0);
  EXPECT_EQ(DrainFile(&f, 64).data, "not a port");
  EXPECT_EQ(StreamClose(&f), 0);

  // A FIFO with no writer does not hold the open up; it reads as empty.
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(StreamOpen(fifo.c_str(), StreamMode::Text, &f), 0);
  EXPECT_EQ(DrainFile(&f, 64).last, StreamResult::End);
  EXPECT_EQ(StreamClose(&f), 0);
}

}  // namespace

namespace {

// A FIFO-like source that has nothing for a while after every byte: the
// text rules come out the same as over a file, a carriage return whose
// next byte has not come yet waiting for it.
struct TrickleSource {
  std::string bytes;
  std::size_t pos = 0;
  bool gap = false;
};

SourceResult ReadTrickle(void* context, BYTE* buf, std::size_t n, std::size_t* got) {
  auto* s = static_cast<TrickleSource*>(context);
  *got = 0;
  if (s->pos == s->bytes.size()) return SourceResult::End;
  s->gap = !s->gap;
  if (s->gap) return SourceResult::Waiting;
  (void)n;
  buf[0] = static_cast<BYTE>(s->bytes[s->pos++]);
  *got = 1;
  return SourceResult::Data;
}

TEST(TextStream, SourceWithPausesGivesTheSameBytes) {
  struct Case {
    StreamMode mode;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {StreamMode::Text, "a\r\nb\rc\n\r\r\nd\r", "a\nb\rc\n\r\nd\r"},
      {StreamMode::Text, "x\r\x1ay", "x\r"},
      {StreamMode::Binary,
       "a\r\n\x1a"
       "b",
       "a\r\n\x1a"
       "b"},
  };
  for (const Case& c : cases) {
    TrickleSource src{c.in};
    const ByteSource source{ReadTrickle, &src};
    StreamState state{};
    std::string out;
    int waits = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      std::array<BYTE, 4> buf{};
      USHORT n = 0;
      const StreamResult r = StreamReadFrom(&state, c.mode, source, buf.data(), buf.size(), &n);
      if (r == StreamResult::End) break;
      if (r == StreamResult::Waiting) {
        EXPECT_EQ(n, 0);
        ++waits;
        continue;
      }
      ASSERT_EQ(r, StreamResult::Data);
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    EXPECT_EQ(vtest::Escaped(out), vtest::Escaped(c.out)) << vtest::Escaped(c.in);
    EXPECT_GT(waits, 0);
  }
}

}  // namespace
