// SPDX-License-Identifier: MIT
// Byte I/O on descriptors for the tests: whole writes, reads bounded by a
// time-out, and a printable rendering of bytes for failure messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vtest {

using Ms = std::chrono::milliseconds;

// The time-out for anything that should simply happen (a message, a byte):
// generous, because test machines are shared and may be slow.
inline constexpr Ms kLongWait{20000};

// Writes every byte, retrying short writes and EINTR.  Gives up (false) on
// the first error, or when the descriptor has taken nothing for `stall` (a
// reader that has stopped must not hang the test), or when the descriptor
// reports a hang-up or an error with no room to write (the program on a
// console has ended).  For that the descriptor
// is non-blocking during the call; its flags are put back before it returns.
bool WriteAll(int fd, std::string_view bytes, Ms stall = kLongWait);

// Reads until n bytes have come, the time-out has passed, or the descriptor
// has ended (end of file, or EIO from a pseudo-terminal master whose slave is
// closed).  Appends what was read to *out.  Returns true when all n came.
bool ReadExactly(int fd, std::size_t n, Ms timeout, std::string* out);

// Reads until needle appears in *out (which may already hold bytes), the
// time-out has passed, or the descriptor has ended.  Appends what was read.
// Returns true when the needle is in *out.
bool ReadUntil(int fd, std::string_view needle, Ms timeout, std::string* out);

// Everything that arrives within the duration; stops early when the
// descriptor ends.
std::string ReadFor(int fd, Ms duration);

// The bytes with printable ASCII as it is and everything else escaped
// (\r, \n, \t, \e, \xHH), for diagnostics.
std::string Escaped(std::string_view bytes);

}  // namespace vtest
