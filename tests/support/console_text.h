// How text reads on a terminal, for comparing messages with what a console
// showed.
//
// A message's line feeds reach a terminal as CR LF: the program adds the CR
// itself when the console is in raw mode, and in cooked mode the kernel's
// output processing (ONLCR) maps every LF, so that a CR LF in the text may
// show as CR CR LF.  Both render alike on a screen.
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

// What the message layer writes to a terminal in raw mode: each LF not
// preceded by a CR becomes CR LF, nothing else changes.
std::string AsRawMessage(std::string_view text);

}  // namespace vtest
