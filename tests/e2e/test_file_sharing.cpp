// SPDX-License-Identifier: MIT
// Files the program holds against writing (the capture file, the XModem
// target), as a second opener meets them: another Veltrax with the same
// capture name, an Alt-R into the live capture file, an upload of it.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

// A capture holding some received bytes; the terminal ready for keys.
struct LiveCapture : ::testing::Test {
  FarEnd line;
  Session s;
  const std::string kCaptured = "captured before\r\n";

  void SetUp() override {
    ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.txt"}));
    ASSERT_TRUE(WriteAll(line.master(), kCaptured));
    ASSERT_TRUE(s.Expect(kCaptured));
  }

  // Received bytes still reach screen and capture, after what was there;
  // the program then ends as it should.
  [[nodiscard]] testing::AssertionResult CaptureGoesOn(const std::string& more) {
    if (!WriteAll(line.master(), more)) return testing::AssertionFailure() << "the far end could not write";
    if (!s.Expect(more)) return testing::AssertionFailure() << "not shown: " << Escaped(more);
    testing::AssertionResult end = ExitAndCheck(s);
    if (!end) return end;
    const std::string captured = ReadFile(s.Path("cap.txt"));
    if (captured == kCaptured + more) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the capture holds \"" << Escaped(captured) << "\"";
  }
};

// A second Veltrax naming the same capture file is refused at start-up and
// leaves the first one's capture as it was.
TEST_F(LiveCapture, SecondInstanceWithTheSameCaptureIsRefused) {
  FarEnd other;
  Session second;
  second.Start({"COM1:9600,N,8,1", s.Path("cap.txt")}, {other.EnvFor("COM1")}, Streams::Pipes);
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(second.Errors(), "\nErr: " + s.Path("cap.txt") + "\n");
  EXPECT_EQ(Escaped(ReadFile(s.Path("cap.txt"))), Escaped(kCaptured));
  ASSERT_TRUE(CaptureGoesOn("and after\r\n"));
}

// Alt-R into the capture file: "Error Opening file", nothing replaced, the
// port never touched.
TEST_F(LiveCapture, ReceiveIntoTheCaptureFileIsRefused) {
  ASSERT_TRUE(xmodem::StartReceive(&s, "cap.txt"));
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\n\nError Opening file: cap.txt\r\n") + "XModem receive failed\r\n"));
  EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(300))), "") << "the receive started on the line";
  EXPECT_EQ(Escaped(ReadFile(s.Path("cap.txt"))), Escaped(kCaptured));
  ASSERT_TRUE(CaptureGoesOn("still captured\r\n"));
}

// Reading is allowed: the live capture file uploads.
TEST_F(LiveCapture, UploadOfTheCaptureFileIsAllowed) {
  s.Send("\033f");
  ASSERT_TRUE(s.Expect("Enter file name: "));
  s.Send("cap.txt\r");
  std::string got;
  EXPECT_TRUE(ReadExactly(line.master(), kCaptured.size(), kLongWait, &got));
  EXPECT_EQ(Escaped(got), Escaped(kCaptured));
  ASSERT_TRUE(CaptureGoesOn("after the upload\r\n"));
}

}  // namespace
