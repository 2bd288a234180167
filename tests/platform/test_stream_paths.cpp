// SPDX-License-Identifier: MIT
// The stream ports' paths: which kind a path names and where it leads, by
// the same host and port rules for rfc2217:// and socket://.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_survey/stream_paths.h"

using platform::StreamKind;

namespace {

TEST(StreamPaths, KindAndWhereItLeads) {
  struct Case {
    const char* path;
    StreamKind kind;
    bool formed;
    const char* where;  // the host, or the socket's path
    unsigned port;
  };
  // After "unix:" come the slash and kUnixPathMax - 1 letters, exactly kUnixPathMax characters,
  // the most that is accepted; tooLong has one more. Both strings must outlive the table, which
  // keeps pointers into them; the + 5 in its row skips "unix:".
  const std::string longest = "unix:/" + std::string(platform::kUnixPathMax - 1, 's');
  const std::string tooLong = "unix:/" + std::string(platform::kUnixPathMax, 's');
  // clang-format off
  const Case cases[] = {
      {"/dev/ttyUSB0",                 StreamKind::None,       false, "",             0},
      {"socket",                       StreamKind::None,       false, "",             0},
      {"rfc2217://board:2000",         StreamKind::Rfc2217,    true,  "board",        2000},
      {"socket://127.0.0.1:4000",      StreamKind::RawTcp,     true,  "127.0.0.1",    4000},
      {"socket://[::1]:4000",          StreamKind::RawTcp,     true,  "::1",          4000},
      {"socket://vm-host:65535",       StreamKind::RawTcp,     true,  "vm-host",      65535},
      {"socket://127.0.0.1",           StreamKind::RawTcp,     false, "",             0},
      {"socket://127.0.0.1:0",         StreamKind::RawTcp,     false, "",             0},
      {"socket://127.0.0.1:65536",     StreamKind::RawTcp,     false, "",             0},
      {"socket://:4000",               StreamKind::RawTcp,     false, "",             0},
      {"socket://127.0.0.1:4000/x",    StreamKind::RawTcp,     false, "",             0},
      {"unix:/run/vm/console.sock",    StreamKind::UnixSocket, true,  "/run/vm/console.sock", 0},
      {"unix:console.sock",            StreamKind::UnixSocket, true,  "console.sock", 0},
      {"unix:",                        StreamKind::UnixSocket, false, "",             0},
      {longest.c_str(),                StreamKind::UnixSocket, true,  longest.c_str() + 5, 0},
      {tooLong.c_str(),                StreamKind::UnixSocket, false, "",             0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::StreamKindOf(c.path), c.kind);
    if (c.kind == StreamKind::UnixSocket) {
      // A null pointer is the only sign of a malformed socket path, so it is compared with formed
      // before the text is looked at.
      const char* socketPath = platform::UnixSocketPathOf(c.path);
      EXPECT_EQ(socketPath != nullptr, c.formed);
      if (socketPath != nullptr) {
        EXPECT_STREQ(socketPath, c.where);
      }
      continue;
    }
    char host[64] = "";
    unsigned port = 0;
    EXPECT_EQ(platform::SplitTcpStreamPath(c.path, host, sizeof host, &port), c.formed);
    if (!c.formed) continue;
    EXPECT_STREQ(host, c.where);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
