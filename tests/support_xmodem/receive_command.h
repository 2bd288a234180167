// Driving Alt-R on a running program: the steps both XModem test files share.
#pragma once

#include <string>
#include <string_view>

#include "support/harness.h"

namespace xmodem {

// Starts the program on the far end's line with the port specification and
// waits until its terminal runs.
inline bool StartTerminal(vtest::Session* s, const vtest::FarEnd& line, const std::string& spec) {
  s->Start({spec}, {line.EnvFor("COM1")});
  return s->ExpectTerminalReady();
}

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
  return line;
}

// The file's bytes padded with sx's fill byte 1Ah to whole 128-byte blocks.
inline std::string PaddedWithSub(std::string data) {
  data.append((128 - data.size() % 128) % 128, '\x1a');
  return data;
}

// Checks that the terminal shows received bytes again: a marker written on
// the line reaches the console.
inline bool TerminalShowsLine(vtest::Session* s, const vtest::FarEnd& line,
                              std::string_view marker) {
  return vtest::WriteAll(line.master(), marker) && s->Expect(marker);
}

}  // namespace xmodem
