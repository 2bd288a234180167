// SPDX-License-Identifier: MIT
#include "platform/port_survey/stream_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/io.h"

namespace platform {
namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kSb = 250;
constexpr unsigned char kSe = 240;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDo = 253;
constexpr unsigned char kComPortOption = 44;

// Closes the probe's own socket; nothing was written, so nothing is lost.
void CloseProbe(int fd) { (void)close(fd); }

// A connection to one address, made within the deadline, or -1 (errno kept
// in *error, 0 for the time-out).
int ConnectOne(const addrinfo& a, long long deadline, int* error) {
  const int s = socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = errno;
    return -1;
  }
  if (connect(s, a.ai_addr, a.ai_addrlen) == 0) return s;
  *error = errno;
  if (errno == EINPROGRESS || errno == EINTR) {
    // Writable once the connection is made or has failed; SO_ERROR tells which.
    const long long left = deadline - MonotonicMs();
    int err = 0;
    socklen_t len = sizeof err;
    *error = 0;
    if (left > 0 && WaitFor(s, true, static_cast<int>(left)) != WaitResult::TimedOut &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
      *error = err;
      if (err == 0) return s;
    }
  }
  CloseProbe(s);
  return -1;
}

// What the far end said, as it comes: telnet commands and their options
// taken out (on a telnet stream), controls as one space each run.
struct Words {
  StreamProbe* probe;
  bool telnet;
  int state = 0;           // 0 text, 1 after IAC, 2 an option byte to skip, 3 inside SB, 4 IAC inside SB
  unsigned char verb = 0;  // state 2: the command the option byte belongs to
  std::size_t length = 0;
};

void AddText(Words* w, unsigned char c) {
  const bool control = c < 0x20 || c > 0x7e;
  if (control && (w->length == 0 || w->probe->said[w->length - 1] == ' ')) return;
  if (w->length + 1 >= kStreamSaidMax) return;  // the rest is cut: it only explains
  w->probe->said[w->length++] = control ? ' ' : static_cast<char>(c);
  w->probe->said[w->length] = '\0';
}

void Take(Words* w, unsigned char c) {
  if (!w->probe->spoke) w->probe->telnet = w->telnet && c == kIac;
  w->probe->spoke = true;
  if (!w->telnet) return AddText(w, c);
  switch (w->state) {
    case 0:
      if (c == kIac)
        w->state = 1;
      else
        AddText(w, c);
      return;
    case 1:
      w->state = c == kSb ? 3 : c >= kWill && c != kIac ? 2 : 0;
      w->verb = c;
      if (c == kIac) AddText(w, c);
      return;
    case 2:
      // DO 44 (ser2net) or WILL 44 (pyserial): the server offers the COM port option.
      if (c == kComPortOption && (w->verb == kDo || w->verb == kWill)) w->probe->comPortOption = true;
      w->state = 0;
      return;
    case 3: w->state = c == kIac ? 4 : 3; return;
    default: w->state = c == kSe ? 0 : 3; return;
  }
}

// Reads what has come without waiting; false once the far end has closed.
bool TakeWhatCame(int fd, Words* w) {
  for (;;) {
    unsigned char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) Take(w, buffer[i]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // 0: closed; another error: reset
  }
}

// Listens on the connection as stream_probe.h says.
void Listen(int fd, bool telnet, int listenMs, StreamProbe* probe) {
  Words w{probe, telnet};
  long long deadline = MonotonicMs() + listenMs;
  for (;;) {
    const long long left = deadline - MonotonicMs();
    if (left <= 0) return;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // quiet to the end (or poll failed: nothing more to learn)
    const bool closing = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!closing && !telnet) {
      // A live stream's data is the client's, not the probe's: left unread,
      // and only a hang-up that follows soon (a server's parting words) is
      // read.
      probe->dataWaiting = true;
      pollfd hangUp{fd, static_cast<short>(POLLRDHUP), 0};
      if (poll(&hangUp, 1, kQuietMs) != 1) return;  // still there (or poll failed: nothing more to learn)
      (void)TakeWhatCame(fd, &w);                   // it has closed: what it left was its farewell
      probe->hungUp = true;
      return;
    }
    if (!TakeWhatCame(fd, &w) || closing) {
      probe->hungUp = true;
      return;
    }
    const long long quiet = MonotonicMs() + kQuietMs;
    if (quiet < deadline) deadline = quiet;
  }
}

void Clear(StreamProbe* probe) {
  probe->reach = StreamReach::NoAnswer;
  probe->error = 0;
  probe->telnet = false;
  probe->comPortOption = false;
  probe->spoke = false;
  probe->hungUp = false;
  probe->dataWaiting = false;
  probe->queueFull = false;
  probe->said[0] = '\0';
}

// Takes the trailing space off what was said.
void Trim(StreamProbe* probe) {
  std::size_t n = std::strlen(probe->said);
  while (n > 0 && probe->said[n - 1] == ' ') probe->said[--n] = '\0';
}

}  // namespace

void ProbeTcpStream(const char* host, unsigned port, bool telnet, int connectMs, int listenMs, StreamProbe* probe) {
  Clear(probe);
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0) {
    probe->reach = StreamReach::UnknownHost;
    return;
  }
  const long long deadline = MonotonicMs() + connectMs;
  int s = -1;
  for (const addrinfo* a = found; a != nullptr && s < 0; a = a->ai_next) s = ConnectOne(*a, deadline, &probe->error);
  freeaddrinfo(found);
  if (s < 0) return;
  probe->reach = StreamReach::Listens;
  probe->error = 0;
  Listen(s, telnet, listenMs, probe);
  Trim(probe);
  CloseProbe(s);
}

void ProbeUnixStream(const char* path, int listenMs, StreamProbe* probe) {
  Clear(probe);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    probe->error = ENAMETOOLONG;
    return;
  }
  std::strcpy(addr.sun_path, path);  // fits: checked above
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    probe->error = errno;
    return;
  }
  // A UNIX connection is taken or refused at once; EAGAIN is a listener
  // whose queue is full, which is still one that listens.
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    probe->error = errno;
    if (errno == EAGAIN) {
      probe->reach = StreamReach::Listens;  // but not connected: nothing to listen to
      probe->queueFull = true;
    }
    CloseProbe(s);
    return;
  }
  probe->reach = StreamReach::Listens;
  Listen(s, false, listenMs, probe);
  Trim(probe);
  CloseProbe(s);
}

}  // namespace platform
