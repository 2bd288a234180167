// SPDX-License-Identifier: MIT
// How text reads on a terminal, for comparing messages with what a console
// showed.
//
// A message's line feeds reach a terminal as CR LF, every one of them, so
// that a CR LF in the text shows as CR CR LF: the program adds the CR
// itself when the console is in raw mode, and in cooked mode the kernel's
// output processing (ONLCR) does the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vtest {

// The text with every line feed, and any carriage returns right before it,
// turned into one CR LF.  Apply it to both sides of a comparison of
// messages shown on a console.
std::string CrLf(std::string_view text);

// How many times what appears in text (overlapping appearances counted),
// for messages that must be shown once, or at most once.
std::size_t Count(std::string_view text, std::string_view what);

// What a message shows as on a terminal: each LF becomes CR LF, nothing
// else changes.
std::string AsRawMessage(std::string_view text);

}  // namespace vtest
