// SPDX-License-Identifier: MIT
// Alt-R against a second, independent sender: python3-xmodem's XMODEM class
// in its checksum mode, run as a child whose standard input and output are
// the line's far end.  The received file must be the sent file padded with
// the sender's fill byte 1Ah to whole blocks, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/harness.h"
#include "support/xmodem_receive.h"

namespace {

using vtest::Ms;

// The sender: send(file) over descriptors 0 (from the receiver) and 1 (to
// it); exit code 0 when the library reports the file sent.
constexpr const char* kSender = R"(
import os, select, sys, time
from xmodem import XMODEM

def getc(size, timeout=1):
    data = b''
    end = time.monotonic() + timeout
    while len(data) < size:
        left = end - time.monotonic()
        if left <= 0 or not select.select([0], [], [], left)[0]:
            break
        chunk = os.read(0, size - len(data))
        if not chunk:
            break
        data += chunk
    return data or None

def putc(data, timeout=1):
    done = 0
    while done < len(data):
        select.select([], [1], [], timeout)
        try:
            done += os.write(1, data[done:])
        except BlockingIOError:
            pass
    return done

with open(sys.argv[1], 'rb') as f:
    sys.exit(0 if XMODEM(getc, putc, mode='xmodem').send(f, quiet=True) else 1)
)";

struct PythonCase {
  const char* name;
  std::size_t size;
};

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.name; }

class XModemFromPython : public testing::TestWithParam<PythonCase> {};

TEST_P(XModemFromPython, DeliversThePaddedFile) {
  vtest::FarEnd line;
  vtest::Session s;
  ASSERT_TRUE(vtest::StartTerminal(s, line, {"COM1:19200,N,8,1"}));
  const std::string data = vtest::RandomBytes(GetParam().size, static_cast<unsigned>(GetParam().size) + 3);
  vtest::WriteFile(s.Path("source.bin"), data);
  vtest::WriteFile(s.Path("send.py"), kSender);

  vtest::ChildLaunch sender;
  sender.argv = {"/usr/bin/python3", s.Path("send.py"), s.Path("source.bin")};
  sender.in = line.master();
  sender.out = line.master();
  const pid_t pid = vtest::SpawnChild(sender);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vtest::xmodem::StartReceive(&s, "got.bin"));
  const bool received = s.Expect(vtest::xmodem::SuccessLine("got.bin"), Ms(120000));
  const std::optional<vtest::ChildEnd> end = vtest::WaitChild(pid, vtest::kLongWait);
  ASSERT_TRUE(received);
  ASSERT_TRUE(end.has_value() && end->exited) << "the sender did not end";
  EXPECT_EQ(end->code, 0) << "the sender did not report the file sent";
  EXPECT_EQ(s.Output().find("XModem receive failed"), std::string::npos);
  const std::string got = vtest::ReadFile(s.Path("got.bin"));
  EXPECT_EQ(got.size(), vtest::xmodem::PaddedWithSub(data).size());
  EXPECT_TRUE(got == vtest::xmodem::PaddedWithSub(data)) << "the received file differs from the sent one";
  ASSERT_TRUE(vtest::ExitAndCheck(s));
}

INSTANTIATE_TEST_SUITE_P(Sizes, XModemFromPython,
                         testing::Values(PythonCase{"Empty", 0}, PythonCase{"OneByte", 1},
                                         PythonCase{"ExactBlock", 128},
                                         // 300 blocks: the block number wraps from 255 to 0.
                                         PythonCase{"BlockNumberWraps", 128 * 299 + 17}),
                         [](const testing::TestParamInfo<PythonCase>& info) { return info.param.name; });

}  // namespace
