// SPDX-License-Identifier: MIT
// Background writes to a file and to a port whose far end stops reading,
// run under the ThreadSanitizer build as well.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/far_end.h"
#include "support/port_requests.h"

namespace {

class AsyncWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("veltrax-async-" + std::to_string(getpid()));
    USHORT action = 0;
    ASSERT_EQ(DosOpen(path_.c_str(), &hf_, &action, 0, 0, OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                      OPEN_ACCESS_READWRITE, 0),
              0);
  }
  void TearDown() override {
    DosClose(hf_);
    std::filesystem::remove(path_);
  }
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path path_;
  HFILE hf_ = 0;
};

TEST_F(AsyncWrite, CompletesInOrderAndFillsResultBeforeClearing) {
  ULONG done = 0;
  std::string expected;
  char buffer[64];
  for (int block = 0; block < 200; ++block) {
    ASSERT_EQ(DosSemWait(&done, 10000), 0);
    for (int i = 0; i < 64; ++i) buffer[i] = static_cast<char>(block + i);
    expected.append(buffer, 64);
    USHORT rc = 0xFFFF, written = 0xFFFF;
    DosSemSet(&done);
    ASSERT_EQ(DosWriteAsync(hf_, &done, buffer, 64, &rc, &written), 0);
    ASSERT_EQ(DosSemWait(&done, 10000), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, 64);
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(AsyncWrite, RefusedStartLeavesTheSemaphoreAlone) {
  ULONG done = 0;
  DosSemSet(&done);
  USHORT rc = 0, written = 0;
  EXPECT_NE(DosWriteAsync(hf_, &done, "x", 1, nullptr, &written), 0);
  EXPECT_NE(DosWriteAsync(hf_, nullptr, "x", 1, &rc, &written), 0);
  EXPECT_EQ(DosSemWait(&done, SEM_IMMEDIATE_RETURN), ERROR_SEM_TIMEOUT);
}

// A far end that stops reading: the write that finds the line full goes on
// in the background (the caller is not held up, however long the line
// stays full), and finishes with every byte in order once the far end reads.
// Blocks of 64 bytes fill the line at a block's end; blocks of 61 bytes fill
// it within a block, whose first part the line takes and whose rest must
// wait in the background too.
TEST(AsyncWriteToPort, ALineThatStopsTakingHoldsUpTheWriteNotTheCaller) {
  for (const USHORT size : {USHORT{64}, USHORT{61}}) {
    SCOPED_TRACE(size);
    vtest::FarEnd line(vtest::LineStart::Cooked);
    HFILE port = 0;
    ASSERT_EQ(vtest::OpenPort(line.device(), &port), 0);
    ULONG done = 0;
    std::array<char, 64> block{};
    USHORT rc = 0, written = 0;
    std::string sent;
    bool inFlight = false;
    for (int n = 0; n < (16 << 20) / size && !inFlight; ++n) {
      ASSERT_EQ(DosSemWait(&done, 10000), 0);
      ASSERT_EQ(rc, 0);
      if (n > 0) {
        ASSERT_EQ(written, size);  // each block counted whole, however it went out
      }
      for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>('a' + (n + i) % 26);
      sent.append(block.data(), size);
      DosSemSet(&done);
      ASSERT_EQ(DosWriteAsync(port, &done, block.data(), size, &rc, &written), 0);
      inFlight = DosSemWait(&done, SEM_IMMEDIATE_RETURN) == ERROR_SEM_TIMEOUT;
    }
    ASSERT_TRUE(inFlight) << "the line never filled";

    std::string got;
    while (got.size() < sent.size()) {
      pollfd p{line.master(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << got.size() << " of " << sent.size() << " bytes came";
      char buf[65536];
      const ssize_t r = read(line.master(), buf, sizeof buf);
      ASSERT_GT(r, 0);
      got.append(buf, static_cast<std::size_t>(r));
    }
    ASSERT_EQ(DosSemWait(&done, 10000), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, size);
    EXPECT_TRUE(got == sent);
    DosClose(port);
  }
}

}  // namespace
