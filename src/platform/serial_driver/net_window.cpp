// SPDX-License-Identifier: MIT
#include "platform/serial_driver/net_window.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

void FollowPeerWindow(int s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int timeout = 0;
  socklen_t timeoutLen = sizeof timeout;
  // Either look failing (not TCP, an older kernel's shorter tcp_info) leaves
  // the time-out as it is: the connection is then given up as before.
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd ||
      getsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &timeoutLen) != 0) {
    return;
  }
  const int wanted = info.tcpi_snd_wnd == 0 ? 0 : kTcpUserTimeoutMs;
  if (timeout != wanted) (void)setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &wanted, sizeof wanted);  // a help only
}

}  // namespace platform
