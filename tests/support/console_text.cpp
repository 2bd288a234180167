// SPDX-License-Identifier: MIT
#include "support/console_text.h"

namespace vtest {

std::string CrLf(std::string_view text) {
  std::string out;
  // Carriage returns are held back until the next character decides: a line feed absorbs them, so
  // CR CR LF gives one CR LF, and anything else gets them back unchanged.
  std::size_t pendingCr = 0;
  for (char c : text) {
    if (c == '\r') {
      ++pendingCr;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.append(pendingCr, '\r');
      out += c;
    }
    pendingCr = 0;
  }
  out.append(pendingCr, '\r');
  return out;
}

std::string AsRawMessage(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Resuming one past the match's start, not its end, finds "aa" twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace vtest
