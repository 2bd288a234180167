// SPDX-License-Identifier: MIT
// Driving Alt-R on a running program: the steps both XModem test files share.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "support/harness.h"

namespace vtest::xmodem {

// Alt-R, then the file name at its prompt.
inline bool StartReceive(vtest::Session* s, std::string_view name) {
  s->Send("\x1br");
  if (!s->Expect("Enter receive filename: ")) return false;
  s->Send(std::string(name) + "\r");
  return true;
}

// The closing line of a successful receive, as the raw console shows it.
inline std::string SuccessLine(std::string_view name) {
  std::string line = "\r";
  line.append(name).append(" received successfully.           \r\n");
  return vtest::AsRawMessage(line);
}

// The file's bytes padded with sx's fill byte 1Ah to whole 128-byte blocks.
inline std::string PaddedWithSub(std::string data) {
  data.append((128 - data.size() % 128) % 128, '\x1a');
  return data;
}

// Checks that the terminal shows received bytes again, each as soon as it
// arrives: the marker is followed by a byte every 30 ms, so a read that
// waits for a full buffer or for the line to go quiet (the transfer's
// normal read mode left in force) shows nothing until the trickle stops.
// Passes as soon as the marker is on the console; gives up after about
// ten seconds of trickle.
inline bool TerminalShowsLine(vtest::Session* s, const vtest::FarEnd& line, std::string_view marker) {
  if (!vtest::WriteAll(line.master(), marker)) return false;
  for (int i = 0; i < 330; ++i) {
    if (s->Output().find(marker) != std::string::npos) return s->Expect(marker);
    if (!vtest::WriteAll(line.master(), ".")) return false;
    std::this_thread::sleep_for(vtest::Ms(30));
  }
  return s->Expect(marker, vtest::Ms(1));
}

}  // namespace vtest::xmodem
