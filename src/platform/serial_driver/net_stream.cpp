// SPDX-License-Identifier: MIT
// The telnet stream on a device server's TCP socket (net_stream.h).
#include "platform/serial_driver/net_stream.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/serial_driver/device_ops.h"
#include "platform/serial_driver/net_window.h"

namespace platform {
namespace {

constexpr std::size_t kRecords = 8;
// The records are made once and never destroyed: a thread may still be in
// a call on one while the program exits, so no destructor of a record's
// lock or condition may run under it.
std::array<NetConnection, kRecords>& Records() {
  static auto* const records = new std::array<NetConnection, kRecords>;  // never freed, see above
  return *records;
}
// Where the next search for a free record starts: a record just freed is
// taken again last, so that a call still finishing on it finds it as it was.
std::atomic<std::size_t> g_nextRecord{0};

// The most one read takes from the socket, and one write hands it.
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kWriteMax = 1024;
// How often, in writes that find the send queue full, the peer's window is
// looked at (a writer tries again every few milliseconds).
constexpr unsigned kWindowLookEvery = 50;
// What the port wrote may wait in the TCP socket's queue (sent and not yet
// acknowledged, or not yet sent) up to this many bytes.  Beyond it the
// writer waits as on a full line: an upload goes at the server's pace, and
// a lost connection takes no more than this with it.
constexpr int kWireBound = 4096;
// The least a paced write hands the socket (see NetQueued).
constexpr int kPaceStepBytes = 64;
// How long the close goes on sending what waits for the socket.
constexpr long long kClosingFlushMs = 500;
// How long a drain's wait for the send queue to take more lasts at a time.
constexpr int kRoomLookMs = 20;

const BYTE kSignature[] = {'V', 'e', 'l', 't', 'r', 'a', 'x'};

long long NowUs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SleepUs(long long us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// With io held: tells the settings waiter that something changed.  The
// condition costs nothing without a waiter; the wake descriptor is written
// only while a waiter waits on the socket itself.
void Wake(NetConnection& c) {
  c.changed.notify_all();
  if (!c.selfWaiting) return;
  const std::uint64_t one = 1;
  if (write(c.wakeFd, &one, sizeof one) < 0) return;  // EAGAIN: the counter is full, which wakes it as well
}

// With io held: the connection is found gone (its end read, or a failed
// read or send).  errno is kept for the caller.
void EndConnection(NetConnection& c) {
  const int err = errno;
  c.ended.store(true, std::memory_order_release);
  Wake(c);
  errno = err;
}

// Whether the first w bytes of escaped data end inside a pair (IAC IAC, or
// CR NUL without BINARY), whose second half must then still go.
bool SplitsPair(const BYTE* escaped, std::size_t w, bool binaryOut) {
  std::size_t i = 0;
  while (i < w) i += escaped[i] == kTelnetIac || (escaped[i] == 0x0D && !binaryOut) ? 2 : 1;
  return i > w;
}

// With io held: sends what is pending, as far as the socket takes it.
// The data beyond what a purge keeps begins whole, so a send that ends
// inside one of its pairs leaves the pair's second half to be kept.
// False when the socket failed.
bool SendPending(NetConnection& c, int fd) {
  std::size_t at = 0;
  bool failed = false;
  while (at < c.pendingLen) {
    const ssize_t w = send(fd, c.pending.data() + at, c.pendingLen - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      at += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      failed = !(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
  }
  c.sentSinceLook += at;
  if (at > 0) {
    const std::size_t keep = c.pendingKeep;
    const bool halfPair =
        at > keep && SplitsPair(c.pending.data() + keep, at - keep, TelnetBinaryOut(c.options));
    std::memmove(c.pending.data(), c.pending.data() + at, c.pendingLen - at);
    c.pendingLen -= at;
    c.pendingKeep = keep > at ? keep - at : halfPair ? 1 : 0;
  }
  if (failed) EndConnection(c);
  return !failed;
}

// With io held: bytes for the server behind what is pending.  A purge
// keeps them.  False when there is no room.
bool Queue(NetConnection& c, const BYTE* p, std::size_t n) {
  if (n > c.pending.size() - c.pendingLen) return false;  // a server that reads nothing gets no more
  std::memcpy(c.pending.data() + c.pendingLen, p, n);
  c.pendingLen += n;
  c.pendingKeep = c.pendingLen;
  return true;
}

void NoteComPort(NetConnection& c, bool* changed) {
  ComPortState s = ComPortState::Undecided;
  if (TelnetComPortOn(c.options)) s = ComPortState::On;
  if (c.options.comPortRefused) s = ComPortState::Refused;
  if (s == ComPortState::Undecided) return;
  c.comPort.store(static_cast<int>(s), std::memory_order_release);
  *changed = true;
}

// An answer with its value: published for the settings waiting for it.
void Publish(NetConnection& c, const ComPortAnswer& a) {
  c.values[a.code].store(a.value, std::memory_order_relaxed);
  if (a.code == kComSetControl) {
    const std::uint32_t n = c.answers[a.code].load(std::memory_order_relaxed);
    c.controlLog[n % NetConnection::kControlLog].store(static_cast<BYTE>(a.value), std::memory_order_relaxed);
  }
  c.answers[a.code].fetch_add(1, std::memory_order_release);
}

void OnComPort(NetConnection& c, const ComPortAnswer& a, bool* changed) {
  switch (a.code) {
    case kComFlowSuspend: c.suspended.store(true, std::memory_order_relaxed); return;
    case kComFlowResume: c.suspended.store(false, std::memory_order_relaxed); return;
    case kComNotifyLineState:
      c.lineState.store(static_cast<BYTE>(a.value), std::memory_order_relaxed);
      if ((a.value & kLineStateErrors) != 0) c.lineErrors.fetch_add(1, std::memory_order_relaxed);
      return;
    case kComNotifyModemState: c.modemState.store(static_cast<BYTE>(a.value), std::memory_order_relaxed); return;
    case kComSignature: break;
    default:
      if (!a.hasValue) return;  // an answer without its value answers nothing
      Publish(c, a);
      *changed = true;
      return;
  }
  // The server asks who we are (a signature without text): told once.
  if (c.signatureSent) return;
  c.signatureSent = true;
  BYTE out[6 + 2 * sizeof kSignature];
  (void)Queue(c, out, ComPortCommand(kComSignature, kSignature, sizeof kSignature, out));  // no room: untold
}

void OnEvent(NetConnection& c, const TelnetEvent& e, bool* changed) {
  if (e.kind == TelnetEventKind::Subnegotiation) {
    ComPortAnswer a{};
    if (ReadComPortAnswer(e, &a)) OnComPort(c, a, changed);
    return;
  }
  BYTE out[3];
  (void)Queue(c, out, TelnetAnswer(c.options, e.kind, e.option, out));  // no room: the server reads nothing
  NoteComPort(c, changed);
}

// With io held: one read of the socket, decoded: its data into out (room
// for cap bytes, *outLen counts them), its commands handled.  Returns what
// read() did: the bytes it took, 0 at the end, -1 with errno.  read() and
// not recv(): a lost port's placeholder answers it too.
ssize_t TakeInput(NetConnection& c, int fd, BYTE* out, std::size_t cap, std::size_t* outLen) {
  BYTE raw[kChunk];
  const ssize_t got = read(fd, raw, std::min(cap, sizeof raw));
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) EndConnection(c);
  if (got <= 0) return got;
  const std::size_t n = static_cast<std::size_t>(got);
  PaceNoteShown(c.pace, NowUs(), n);
  bool changed = false;
  for (std::size_t at = 0; at < n;) {
    TelnetEvent e;
    at += TelnetParse(c.parser, raw + at, n - at, TelnetBinaryIn(c.options), out, outLen, &e);
    if (e.kind != TelnetEventKind::None) OnEvent(c, e, &changed);
  }
  if (c.pendingLen > 0) (void)SendPending(c, fd);  // a failed socket is found by the next read
  if (changed) Wake(c);
  return got;
}

// With io held: a look found the socket's queue full (or not).  A full
// queue is a server that reads slowly or not at all; its window decides
// whether the connection may be given up (net_window.h), and is looked at
// now and then while the queue stays full, and once more when it no
// longer is.
void NoteWire(NetConnection& c, int fd, bool full) {
  if (full) {
    if (++c.fullLooks % kWindowLookEvery == 1) FollowPeerWindow(fd);
  } else if (c.fullLooks != 0) {
    c.fullLooks = 0;
    FollowPeerWindow(fd);  // the window is open again: the time-out goes back
  }
}

// With io held, and no thread waiting to read the socket: one read of it,
// its data kept behind what is held for the port's next read, its
// commands handled.  What read() did (as TakeInput).
ssize_t TakeInputHeld(NetConnection& c, int fd) {
  if (c.heldAt > 0) {
    std::memmove(c.held.data(), c.held.data() + c.heldAt, c.heldLen);
    c.heldAt = 0;
  }
  std::size_t len = 0;
  const ssize_t got = TakeInput(c, fd, c.held.data() + c.heldLen, c.held.size() - c.heldLen, &len);
  c.heldLen += len;
  return got;
}

// With io held: a writer that is to wait (the server asked for a pause,
// or the line is at its bound) while no thread waits to read the socket
// takes in what the socket has, as far as the held data has room: the
// server's RESUME (or anything else it says) is then seen by the writer's
// next look, not only once a reader comes.  The data waits, in order, for
// the port's next read.
void TakeInputForWriter(NetConnection& c, int fd) {
  if (c.readersWaiting > 0 || c.ended.load(std::memory_order_acquire)) return;
  while (c.heldLen < c.held.size() && TakeInputHeld(c, fd) > 0) {
  }
}

// With io held: the settings waiter waits on the socket itself.
void WaitOnSocket(NetConnection& c, int fd, std::unique_lock<std::mutex>& lock, long long leftMs) {
  const short events = static_cast<short>(POLLIN | (c.pendingLen > 0 ? POLLOUT : 0));
  c.selfWaiting = true;
  lock.unlock();
  pollfd p[2] = {{fd, events, 0}, {c.wakeFd, POLLIN, 0}};
  const int r = poll(p, 2, static_cast<int>(std::min(leftMs, 60000LL)));
  lock.lock();
  c.selfWaiting = false;
  std::uint64_t count = 0;
  // Emptied; EAGAIN (another look emptied it) is as good.
  if (r > 0 && (p[1].revents & POLLIN) != 0 && read(c.wakeFd, &count, sizeof count) < 0) return;
}

}  // namespace

NetConnection* TakeConnectionRecord() {
  const std::size_t start = g_nextRecord.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kRecords; ++i) {
    NetConnection& c = Records()[(start + i) % kRecords];
    int expected = 0;
    if (!c.holds.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    c.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c.wakeFd < 0) {
      c.holds.store(0, std::memory_order_release);
      return nullptr;
    }
    c.ended.store(false, std::memory_order_relaxed);
    c.comPort.store(0, std::memory_order_relaxed);
    c.suspended.store(false, std::memory_order_relaxed);
    c.lineErrors.store(0, std::memory_order_relaxed);
    for (auto& a : c.answers) a.store(0, std::memory_order_relaxed);
    c.parser = TelnetParser{};
    c.options = TelnetOptions{};
    c.signatureSent = false;
    c.readersWaiting = 0;
    c.selfWaiting = false;
    c.heldAt = c.heldLen = 0;
    c.pace = LinePace{};
    c.fullLooks = 0;
    c.wireSeen = 0;
    c.sentSinceLook = 0;
    c.pendingLen = TelnetGreeting(c.options, c.pending.data());
    c.pendingKeep = c.pendingLen;
    c.known = ServerSettings{};
    c.isKnown = {};
    c.isKnown.back() = true;  // the inbound flow control: none (ServerSettings) until set
    c.linesUnanswered = false;
    c.lineAsked = {-1, -1};
    c.lineRefused = {};
    c.everAnswered = false;
    c.greeted = false;
    return &c;
  }
  return nullptr;
}

void DropConnectionHold(NetConnection* conn) {
  if (conn == nullptr) return;
  int held = conn->holds.load(std::memory_order_acquire);
  for (;;) {
    if (held == 1) {
      // The last user (nobody else can take a hold now): the record goes
      // free only once its wake descriptor is closed, so that the next
      // taker's is never overwritten.
      (void)close(conn->wakeFd);  // an eventfd: nothing to flush
      conn->wakeFd = -1;
      conn->holds.store(0, std::memory_order_release);
      return;
    }
    if (conn->holds.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return;
  }
}

ssize_t NetRead(NetConnection& c, int fd, void* buf, std::size_t n) {
  const NetUse use(c);
  const std::lock_guard<std::mutex> lock(c.io);
  if (c.heldLen > 0) {
    const std::size_t k = std::min(n, c.heldLen);
    std::memcpy(buf, c.held.data() + c.heldAt, k);
    c.heldAt = c.heldLen == k ? 0 : c.heldAt + k;
    c.heldLen -= k;
    c.changed.notify_all();  // a waiter may be waiting for room
    return static_cast<ssize_t>(k);
  }
  if (c.ended.load(std::memory_order_acquire)) return 0;
  std::size_t len = 0;
  const ssize_t got = TakeInput(c, fd, static_cast<BYTE*>(buf), n, &len);
  if (got <= 0) return got;
  if (len > 0) return static_cast<ssize_t>(len);
  errno = EAGAIN;  // commands only
  return -1;
}

WaitResult NetWaitReadable(NetConnection& c, int fd, std::uint32_t generation, long long untilMs, int wakeFd) {
  const NetUse use(c);
  {
    const std::lock_guard<std::mutex> lock(c.io);
    if (c.heldLen > 0 || c.ended.load(std::memory_order_acquire)) return WaitResult::Ready;
    ++c.readersWaiting;
  }
  const WaitResult r = WaitReadable(fd, generation, untilMs, wakeFd);
  const std::lock_guard<std::mutex> lock(c.io);
  --c.readersWaiting;
  c.changed.notify_all();  // a settings waiter may read the socket itself now
  return r;
}

ssize_t NetWrite(NetConnection& c, int fd, const void* buf, std::size_t n) {
  const NetUse use(c);
  const std::lock_guard<std::mutex> lock(c.io);
  if (c.suspended.load(std::memory_order_relaxed)) {
    errno = EAGAIN;
    return -1;
  }
  if (c.pendingLen > 0 && (!SendPending(c, fd) || c.pendingLen > 0)) {
    if (c.pendingLen > 0 && errno == EAGAIN) NoteWire(c, fd, true);
    return -1;  // errno from the send: EAGAIN while the queue is full
  }
  n = std::min(n, kWriteMax);
  BYTE out[2 * kWriteMax];
  const bool binary = TelnetBinaryOut(c.options);
  const std::size_t m = TelnetEscape(static_cast<const BYTE*>(buf), n, binary, out);
  ssize_t w = -1;
  do {
    w = send(fd, out, m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NoteWire(c, fd, true);
    } else {
      EndConnection(c);
    }
    return -1;
  }
  NoteWire(c, fd, false);
  const std::size_t sent = static_cast<std::size_t>(w);
  c.sentSinceLook += sent;
  if (sent < m) {
    // The rest waits for the socket (room: pending was empty).  Half a pair
    // must follow its first half; the rest is data a purge may drop.
    std::memcpy(c.pending.data(), out + sent, m - sent);
    c.pendingLen = m - sent;
    c.pendingKeep = SplitsPair(out, sent, binary) ? 1 : 0;
  }
  PaceNoteWritten(c.pace, NowUs(), n);
  return static_cast<ssize_t>(n);
}

int NetQueued(NetConnection& c, int fd) {
  const std::lock_guard<std::mutex> lock(c.io);
  int queued = PaceQueued(c.pace, NowUs());
  // What waits in the socket beyond kWireBound counts as queued too: the
  // writer stops there and waits, as at a full line.  A socket that cannot
  // tell counts as empty: its send buffer alone bounds it.
  // Looked at only when what it may hold could reach that: an ACK a block
  // asks nothing.
  if (static_cast<std::size_t>(c.wireSeen) + c.sentSinceLook > kWireBound - kWriterBound) {
    int inSocket = 0;
    if (ioctl(fd, SIOCOUTQ, &inSocket) != 0) inSocket = 0;
    c.wireSeen = inSocket;
    c.sentSinceLook = 0;
    queued = std::max(queued, inSocket - (kWireBound - kWriterBound));
    NoteWire(c, fd, inSocket > kWireBound - kPaceStepBytes);  // full: what holds the writer back
  }
  // Room for less than a step counts as none: the writer waits for a
  // step's worth, so that the server's TCP gets few larger segments rather
  // than a crumb each time the writer looks (a receiver with a small buffer
  // drops crumbs once their overhead fills it, and the connection then
  // waits out retransmission time-outs).
  if (queued > kWriterBound - kPaceStepBytes) queued = std::max(queued, kWriterBound);
  if (queued >= kWriterBound || c.suspended.load(std::memory_order_relaxed)) TakeInputForWriter(c, fd);
  return c.suspended.load(std::memory_order_relaxed) ? queued + kWriterBound : queued;
}

bool NetSendCommand(NetConnection& c, int fd, const BYTE* bytes, std::size_t n) {
  const NetUse use(c);
  const std::lock_guard<std::mutex> lock(c.io);
  return Queue(c, bytes, n) && SendPending(c, fd);
}

bool NetAwaitStep(NetConnection& c, int fd, std::unique_lock<std::mutex>& lock, long long deadlineMs) {
  const long long leftMs = deadlineMs - MonotonicMs();
  if (leftMs <= 0) return false;
  if (c.pendingLen > 0) (void)SendPending(c, fd);  // a failed socket is found by the read
  if (c.readersWaiting > 0 || c.heldLen == c.held.size()) {
    // The reader has the socket (or has the held data still to take).
    (void)c.changed.wait_for(lock, std::chrono::milliseconds(leftMs));
    return true;
  }
  const ssize_t got = TakeInputHeld(c, fd);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) WaitOnSocket(c, fd, lock, leftMs);
  return true;
}

bool NetDrainLine(NetConnection& c, int fd, int stallMs) {
  const NetUse use(c);
  std::unique_lock<std::mutex> lock(c.io);
  long long progressAt = MonotonicMs();
  while (c.pendingLen > 0) {
    const std::size_t before = c.pendingLen;
    if (!SendPending(c, fd)) return false;
    if (c.pendingLen == 0) break;
    const long long now = MonotonicMs();
    if (c.pendingLen < before) progressAt = now;
    if (now - progressAt >= stallMs) return false;
    lock.unlock();
    (void)WaitFor(fd, true, kRoomLookMs);  // the loop's own bound decides
    lock.lock();
  }
  const long long leftUs = PaceSettledAtUs(c.pace) - NowUs();
  lock.unlock();
  // The last bytes' time on the server's UART: at most a writer's bound of
  // bytes at the set rate.
  if (leftUs > 0) SleepUs(leftUs);
  return true;
}

void NetDiscard(NetConnection& c) {
  const std::lock_guard<std::mutex> lock(c.io);
  c.pendingLen = c.pendingKeep;
  PaceDiscard(c.pace, NowUs());
}

void NetSetCharTime(NetConnection& c, unsigned charUs) {
  const std::lock_guard<std::mutex> lock(c.io);
  PaceSetRate(c.pace, charUs);
}

void NetFlushAtClose(NetConnection& c, int fd) {
  const NetUse use(c);
  const long long until = MonotonicMs() + kClosingFlushMs;
  std::unique_lock<std::mutex> lock(c.io);
  while (c.pendingLen > 0 && SendPending(c, fd) && c.pendingLen > 0 && MonotonicMs() < until) {
    lock.unlock();
    (void)WaitFor(fd, true, kRoomLookMs);  // the loop's own bound decides
    lock.lock();
  }
}

}  // namespace platform
