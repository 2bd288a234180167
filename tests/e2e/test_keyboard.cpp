// SPDX-License-Identifier: MIT
// What the terminal the user sits at sends as a whole is data for the line,
// never a command: string answers whatever they hold, pasted text between
// the paste markers.  Keys in the newer keyboard forms that remote programs
// turn on are the keys they stand for.  Keys typed ahead of a line that
// takes nothing never hold Alt-X, and Esc ends a receive's every wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/line_reader.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

// What the far end receives before the sentinel byte.
std::string BeforeSentinel(const FarEnd& line, char sentinel, Ms timeout = kLongWait) {
  std::string got;
  EXPECT_TRUE(ReadUntil(line.master(), std::string(1, sentinel), timeout, &got)) << Escaped(got);
  return got.substr(0, got.find(sentinel));
}

// Types the pieces on the console one after another, `gap` apart (and
// `gap` after the last); returns them as one.
std::string TypeInPieces(Session& s, const std::vector<std::string>& pieces, Ms gap) {
  std::string whole;
  for (const std::string& piece : pieces) {
    s.Send(piece);
    whole += piece;
    std::this_thread::sleep_for(gap);
  }
  return whole;
}

// None of the commands' prompts is on the screen.
testing::AssertionResult NoCommandRan(const Session& s) {
  for (const char* prompt : {"Enter file name: ", "Enter receive filename: ", "Exit to DOS? "}) {
    if (s.Output().find(prompt) != std::string::npos)
      return testing::AssertionFailure() << "\"" << prompt << "\" was asked: " << Escaped(s.Output());
  }
  return testing::AssertionSuccess();
}

// What was typed reaches the line as it was, up to a key typed after it,
// and no command opened.
testing::AssertionResult ReachesTheLineAsTyped(Session& s, FarEnd& line, const std::string& typed) {
  s.Send("#");
  const std::string got = BeforeSentinel(line, '#');
  if (got != typed)
    return testing::AssertionFailure() << "the line got \"" << Escaped(got) << "\", typed \"" << Escaped(typed) << "\"";
  return NoCommandRan(s);
}

struct Answer {
  const char* name;
  const char* bytes;
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class AnswerHoldingCommands : public testing::TestWithParam<Answer> {};

// An answer the terminal sends back in one go, with remote-chosen bytes in
// it that read as Alt-A and a file name, Alt-R and a name, or Alt-X and yes
// -- inside the answer, or behind an end the remote side put in it itself,
// or behind the end marker a paste held: the line gets it byte for byte, no
// command opens, no local file goes out or is emptied, and the session
// goes on.
TEST_P(AnswerHoldingCommands, ReachesTheLineByteForByte) {
  const Answer& a = GetParam();
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  WriteFile(s.Path("secret.txt"), "the local secret\n");
  s.Send(a.bytes);
  s.Send("#");
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), Escaped(a.bytes));
  std::this_thread::sleep_for(Ms(300));
  EXPECT_TRUE(NoCommandRan(s));
  EXPECT_EQ(ReadFor(line.master(), Ms(300)), "") << "something went out after the answer";
  EXPECT_EQ(ReadFile(s.Path("secret.txt")), "the local secret\n");
  EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerHoldingCommands,
    testing::Values(Answer{"OscAltA", "\x1b]l\x1b" "asecret.txt\r\x1b\\"},
                    Answer{"DcsAltA", "\x1bP\x1b" "asecret.txt\r\x1b\\"},
                    Answer{"OscAltABell", "\x1b]2;\x1b" "asecret.txt\r\x07"},
                    Answer{"OscAltR", "\x1b]l\x1br/tmp/veltrax-got\r\x1b\\"},
                    Answer{"DcsAltXYes", "\x1bP1$r\x1bxy\r\x1b\\"},
                    Answer{"OscUnended", "\x1b]l\x1b" "asecret.txt\r"},
                    Answer{"ApcAltA", "\x1b_G\x1b" "asecret.txt\r\x1b\\"},
                    Answer{"ApcAltXYes", "\x1b_\x1bxy\r\x1b\\"},
                    Answer{"PmAltXYes", "\x1b^\x1bxy\r\x1b\\"},
                    Answer{"SosAltXYes", "\x1bX\x1bxy\r\x1b\\"},
                    Answer{"KittyGraphicsReply", "\x1b_Gi=1;OK\x1b\\"},
                    Answer{"C1OscAltA", "\x9dl\x1b" "asecret.txt\r\x9c"},
                    Answer{"C1DcsAltXYes", "\x90$r\x1bxy\r\x9c"},
                    Answer{"Utf8C1OscAltXYes", "\xc2\x9d" "0;t\x1bxy\r\xc2\x9c"},
                    Answer{"C1CsiReport", "\x9b" "12;40R"},
                    Answer{"OscEndedThenAltA", "\x1b]l\x1b\\\x1b" "asecret.txt\r\x1b\\"},
                    Answer{"OscEndedThenAltR", "\x1b]l\x1b\\\x1brsecret.txt\r"},
                    Answer{"DcsEndedThenAltA", "\x1bP1$r0m\x1b\\\x1b" "asecret.txt\r"},
                    Answer{"OscBellThenAltXYes", "\x1b]52;c;aGk=\x07\x1bxy\r"},
                    Answer{"C1OscEndedThenAltXYes", "\x9dl\x9c\x1bxy\r"},
                    Answer{"PasteEndedThenAltXYes", "\x1b[200~echo \x1b[201~\x1bxy\r\x1b[201~"}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });
// clang-format on

// A paste holding Esc x y Enter (coloured text, a recorded macro): every
// byte, markers included, reaches the line as it was pasted, and the
// session goes on.
TEST(Keyboard, PasteHoldingAltXGoesToTheLine) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  const std::string paste =
      "\x1b[200~echo hi\x1bxy\r\x1b"
      "asecret\r\x1b[1;31mred\x1b[0m\x1b[201~";
  s.Send(paste);
  EXPECT_TRUE(ReachesTheLineAsTyped(s, line, paste));
  // Typed after the paste, keys are keys again: Alt-X asks.
  Session::PauseAsTyped();
  ASSERT_TRUE(ExitAndCheck(s));
}

// A slow link splits the paste's end marker: the paste ends at it all the
// same, the markers reach the line as they came, and an Alt-X typed after
// it asks.
TEST(Keyboard, PasteEndMarkerSplitBySlowLink) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send("\x1b[200~abc\x1b[20");
  std::this_thread::sleep_for(Ms(30));
  s.Send("1~");
  std::this_thread::sleep_for(Ms(100));
  s.Send("\x1bx");
  ASSERT_TRUE(s.Expect("Exit to DOS? ", Ms(5000))) << "the paste did not end";
  EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(300))), Escaped("\x1b[200~abc\x1b[201~"));
  ASSERT_TRUE(AnswerExitAndCheck(s));
}

// A slow link splits the paste's start marker: what follows it is pasted
// text all the same, Esc x y Enter in it included.
TEST(Keyboard, PasteStartMarkerSplitBySlowLink) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send("\x1b[2");
  std::this_thread::sleep_for(Ms(30));
  const std::string rest = "00~echo hi\x1bxy\r\x1b[201~";
  s.Send(rest);
  EXPECT_TRUE(ReachesTheLineAsTyped(s, line, "\x1b[2" + rest));
  Session::PauseAsTyped();
  ASSERT_TRUE(ExitAndCheck(s));
}

// A file name pasted at a prompt is typed text: the prompt takes it, the
// markers are no part of it; what came in one go with the end marker is
// pasted text too.
TEST(Keyboard, PasteAtAPromptIsText) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send(
      "\x1b"
      "a");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("\x1b[200~no-such\x1b[201~-file\r");
  EXPECT_TRUE(s.Expect(AsRawMessage("\nOpen error: no-such-file\r\n")));
  Session::PauseAsTyped();
  ASSERT_TRUE(ExitAndCheck(s));
}

// A paste whose end marker never comes: it is text as long as it keeps
// coming, stalls of a slow link included, and it ends at the first pause
// of half a second; Alt-X typed after that acts.
TEST(Keyboard, PasteWithoutEndMarkerEndsAtAPause) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send("\x1b[200~ls\r");
  std::this_thread::sleep_for(Ms(200));
  s.Send("\x1bxy\r");
  EXPECT_TRUE(ReachesTheLineAsTyped(s, line, "\x1b[200~ls\r\x1bxy\r"));
  std::this_thread::sleep_for(Ms(800));
  s.Send("\x1bx");
  ASSERT_TRUE(s.Expect("Exit to DOS? ", Ms(5000))) << "the paste did not end";
  ASSERT_TRUE(AnswerExitAndCheck(s));
}

// A long answer (a clipboard read) or a paste that a slow link hands over
// in pieces, each a moment after the one before, for longer than the half
// second of quiet that would end it: it stays one whole to its end, and
// reaches the line byte for byte -- the Esc x y Enter in its last part
// included -- with no command opened.
TEST(Keyboard, AnswerOrPasteInPiecesOverMoreThanHalfASecondStaysWhole) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // typed 150 ms apart
  };
  const Case cases[] = {
      {"clipboard answer", {"\x1b]52;c;QUJD", "QUJD", "QUJD", "QUJD", "QUJD\x1bxy\r", "QUJD\x1bxy\r\x07"}},
      {"paste", {"\x1b[200~echo 1\r", "echo 2\r", "echo 3\r", "echo 4\r", "echo 5\x1bxy\r", "echo 6\x1bxy\r\x1b[201~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = TypeInPieces(s, c.pieces, Ms(150));
    EXPECT_TRUE(ReachesTheLineAsTyped(s, line, whole));
  }
  ASSERT_TRUE(ExitAndCheck(s));
}

// A paste that goes on coming while the line holds back the keys before
// it (a slow line whose output is full, here held as an XOFF would hold
// it, for less than the write time-out): the terminal takes the pieces
// that waited meanwhile as the paste they are, each having come well
// within half a second of the one before, though the last came more than
// half a second after the keys the line holds.
TEST(Keyboard, PasteThatComesWhileTheLineHoldsTheKeysStaysWhole) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_EQ(tcflow(line.slave(), TCOOFF), 0);
  const std::vector<std::string> pieces = {"\x1b[200~echo 1\r", "echo 2\r", "echo 3\x1bxy\r\x1b[201~"};
  const std::string whole = TypeInPieces(s, pieces, Ms(275));
  ASSERT_EQ(tcflow(line.slave(), TCOON), 0);  // 825 ms after the first piece: within the write time-out
  EXPECT_TRUE(ReachesTheLineAsTyped(s, line, whole));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A clipboard answer of 200 KB, far more than the console holds, written
// in one go while the line takes it only at 115200 bit/s: the terminal
// reads the answer a piece at a time as the line drains, long after its
// pieces came, and the Esc x y Enter and Esc a PATH Enter in every piece
// stay the answer's data.  Every byte reaches the line in order, no command
// opens, no file goes out, and an Alt-X typed after a pause still asks.
TEST(Keyboard, LongAnswerOnASlowLineIsDataToItsEnd) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:19200,N,8,1"}));
  WriteFile(s.Path("secret.txt"), "the local secret\n");
  std::string answer = "\x1b]52;c;";
  while (answer.size() < 200 * 1024)
    answer +=
        "QUJDREVGR0hJSktMTU5PUA==\x1bxy\rUVJTVFVWV1hZWg==\x1b"
        "asecret.txt\r";
  answer += "\x07";
  LineReader reader(line.master(), LineReader::AtBitRate(115200));
  s.Send(answer);
  ASSERT_FALSE(HasFailure()) << "the console stopped taking the answer";
  // The far end drains the line at 115200 bit/s (a pseudo-terminal keeps
  // no bit rate): 18 s of line time, generously more on a loaded machine.
  EXPECT_TRUE(reader.WaitForCount(answer.size(), Ms(120000))) << reader.Count() << " bytes reached the line";
  const std::string got = reader.Got();
  const auto differ = std::mismatch(got.begin(), got.end(), answer.begin(), answer.end());
  const auto at = static_cast<std::size_t>(differ.first - got.begin());
  EXPECT_TRUE(got == answer) << "first difference at byte " << at << " of " << got.size() << ": "
                             << Escaped(got.substr(at > 20 ? at - 20 : 0, 60));
  EXPECT_TRUE(NoCommandRan(s));
  Session::PauseAsTyped();
  ASSERT_TRUE(ExitAndCheck(s));
}

// Fills the line from the far side until it takes nothing more (kBacklogByte
// each): the program's next write waits for the far end to read.
[[nodiscard]] testing::AssertionResult FillTheLine(const FarEnd& line) {
  const int flags = fcntl(line.slave(), F_GETFL);
  if (flags < 0 || fcntl(line.slave(), F_SETFL, flags | O_NONBLOCK) != 0)
    return testing::AssertionFailure() << "fcntl: " << std::strerror(errno);
  const std::string filler(256, FarEnd::kBacklogByte);
  while (write(line.slave(), filler.data(), filler.size()) > 0) {
  }
  const int error = errno;
  if (fcntl(line.slave(), F_SETFL, flags) != 0 || error != EAGAIN)
    return testing::AssertionFailure() << "the line was not filled: " << std::strerror(error);
  return testing::AssertionSuccess();
}

// Keys typed ahead of a line that takes them slowly (a far end that reads a
// little at a time): an Esc and a key typed apart behind them are two keys,
// both sent, however often the keys that wait are taken in part while more
// come; nothing is lost or reordered and no command opens.
TEST(Keyboard, EscAndAKeyTypedApartBehindASlowLineStayTwoKeys) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(FillTheLine(line));
  std::string got;
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (got.find('#') == std::string::npos && std::chrono::steady_clock::now() < until) {
      (void)ReadExactly(line.master(), 300, Ms(100), &got);  // a little at a time
      std::this_thread::sleep_for(Ms(100));
    }
  });
  // The keys typed ahead; Esc a moment later, x a moment after it, then a
  // key every 40 ms while the line still takes the keys ahead of them.
  std::string keys = std::string(4000, 'b');
  s.Send(keys);
  for (const char* k : {"\x1b", "x"}) {
    std::this_thread::sleep_for(Ms(100));
    s.Send(k);
    keys += k;
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(Ms(40));
    s.Send("c");
    keys += "c";
  }
  s.Send("#");
  keys += "#";
  reader.join();
  got.erase(0, got.find_first_not_of(FarEnd::kBacklogByte));
  EXPECT_EQ(got.size(), keys.size());
  EXPECT_TRUE(got == keys) << Escaped(got.substr(got.size() > 40 ? got.size() - 40 : 0));
  EXPECT_TRUE(NoCommandRan(s));
  ASSERT_TRUE(ExitAndCheck(s));
}

struct Form {
  const char* name;
  const char* ctrlC;  // Ctrl-C in the form
  const char* altX;   // Alt-X in the form
  const char* altA;   // Alt-A in the form
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class NewerKeyForms : public testing::TestWithParam<Form> {};

// With xterm's modifyOtherKeys or the kitty keyboard protocol on (a remote
// vim turns them on), a Ctrl key goes out as its control byte, a plain key
// as itself, Alt-A opens its prompt and Alt-X still ends the program.
TEST_P(NewerKeyForms, AreTheKeysTheyStandFor) {
  const Form& f = GetParam();
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  s.Send(f.ctrlC);
  s.Send("#");
  EXPECT_EQ(Escaped(BeforeSentinel(line, '#')), Escaped("\x03"));
  s.Send(f.altA);
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("no-such-file\r");
  ASSERT_TRUE(s.Expect("Open error: no-such-file"));
  s.Send(f.altX);
  ASSERT_TRUE(s.Expect("Exit to DOS? "));
  ASSERT_TRUE(AnswerExitAndCheck(s));
  EXPECT_EQ(ReadFor(line.master(), Ms(100)), "") << "a command key went out";
}

INSTANTIATE_TEST_SUITE_P(Forms, NewerKeyForms,
                         testing::Values(Form{"ModifyOtherKeys", "\x1b[27;5;99~", "\x1b[27;3;120~", "\x1b[27;3;97~"},
                                         Form{"Kitty", "\x1b[99;5u", "\x1b[120;3u", "\x1b[97;3u"}),
                         [](const testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

// The far end holds the line (as an XOFF would): the line takes nothing.
// 45 KB of keys typed ahead of it are reported once and dropped, an Alt-X
// typed behind them asks its question within two seconds of the first
// key's write time-out, and none of the keys reaches the line later, when
// it takes bytes again.
TEST(Keyboard, AltXBehindKeysTheLineDoesNotTake) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_EQ(tcflow(line.slave(), TCOOFF), 0);
  std::string keys;
  for (std::size_t i = 0; keys.size() < 45 * 1024; ++i) keys += "typed ahead "[i % 12];
  const auto start = std::chrono::steady_clock::now();
  s.Send(keys + "\x1bx");
  ASSERT_TRUE(s.Expect("Exit to DOS? ", Ms(8000))) << "Alt-X waited behind the keys";
  const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
  // One write time-out (a second), then two at most.
  EXPECT_LT(took.count(), 3000) << "Alt-X asked only after " << took.count() << " ms";
  EXPECT_EQ(Count(s.Output(), "COM Driver reports error"), 1u) << Escaped(s.Output().substr(0, 400));
  s.Send("n\r");
  ASSERT_EQ(tcflow(line.slave(), TCOON), 0);
  const std::string late = ReadFor(line.master(), Ms(500));
  EXPECT_EQ(Escaped(late), "") << "typed-ahead keys were sent later";
  EXPECT_TRUE(KeyReachesLine(s, line, "k"));
  ASSERT_TRUE(ExitAndCheck(s));
}

// A sender that never stops sending damaged blocks: each is refused after
// a drain of what follows it, which on this line lasts the drain's whole
// limit (two seconds) before the NAK.  Esc typed early in such a drain ends
// the receive there: the abort is the next thing on the line, no NAK of
// the drain's end before it.
TEST(Keyboard, EscDuringAnEndlessDrain) {
  FarEnd line;
  Session s;
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  std::string got;
  ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));
  ASSERT_EQ(Escaped(got), Escaped("\x15"));  // the start NAK
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string damaged = "\x01" + std::string(131, 'G');
    while (!stop && WriteAll(line.master(), damaged, Ms(5000))) {
    }
  });
  got.clear();
  EXPECT_TRUE(ReadUntil(line.master(), "\x15", Ms(10000), &got)) << "no drain ended: " << Escaped(got);
  std::this_thread::sleep_for(Ms(300));  // well into the next drain
  s.Send("\x1b");
  got.clear();
  const std::string abort = "\x18\x18\x18\b\b\b";
  EXPECT_TRUE(ReadUntil(line.master(), abort, Ms(10000), &got)) << Escaped(got);
  EXPECT_EQ(Escaped(got), Escaped(abort)) << "the drain ran to its end first";
  EXPECT_TRUE(s.Expect("XModem download aborted."));
  stop = true;
  sender.join();
  ASSERT_TRUE(ExitAndCheck(s));
}

}  // namespace
