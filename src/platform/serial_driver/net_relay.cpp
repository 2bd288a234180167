// SPDX-License-Identifier: MIT
// The relay between a device server's TCP connection and the port's local
// socket pair (net_relay.h).
#include "platform/serial_driver/net_relay.h"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/base/io.h"
#include "platform/serial_driver/net_window.h"

namespace platform {
namespace {

constexpr std::size_t kRecords = 8;
// The records are made once and never destroyed: a relay thread may still
// be waking a waiter on one while the program exits, so no destructor of a
// record's lock or condition may run under it.
std::array<NetConnection, kRecords>& Records() {
  static auto* const records = new std::array<NetConnection, kRecords>;  // never freed, see above
  return *records;
}

// Sizes of the relay's buffers.  Data from the server is read only once
// what came before has gone to the port, and data from the port only once
// what came before has gone to the server, so both stay bounded.
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kToServerSize = 4 * kChunk;
// Room kept in the server-bound buffer for negotiation answers and commands.
constexpr std::size_t kCommandRoom = 1024;
// What the port wrote may wait in the TCP socket's queue (sent and not yet
// acknowledged, or not yet sent) up to this many bytes.  Beyond it the relay
// takes nothing more from the socket pair, so the port's writes find no room
// as on a slow line: an upload goes at the server's pace, Esc stops it soon,
// and a lost connection takes no more than this with it.  A full queue is
// looked at again every kWireLookMs.
constexpr int kWireBound = 4096;
constexpr int kWireLookMs = 2;
// How long the relay goes on sending what the port wrote once the port is
// closed.
constexpr long long kClosingFlushMs = 500;

const BYTE kSignature[] = {'V', 'e', 'l', 't', 'r', 'a', 'x'};

struct Relay {
  NetConnection* c = nullptr;
  TelnetParser parser{};
  TelnetOptions options{};
  bool signatureSent = false;
  bool serverHungUp = false;  // seen POLLHUP on the socket: drain to the port, then read the end
  BYTE fromServer[kChunk]{};
  BYTE toPort[kChunk]{};
  std::size_t toPortLen = 0, toPortAt = 0;
  BYTE toServer[kToServerSize]{};
  std::size_t toServerLen = 0, toServerAt = 0;
  // The line rate's allowance: bytes the port's data may still take now,
  // in microcharacters, as of allowanceAtUs.
  long long allowance = 0;
  long long allowanceAtUs = 0;
  // What the line brought from the server: bytes since shownFromUs, and the
  // byte rate of the last whole window (bytes per kShownWindowUs), counted
  // only when beyond twice the rate set.
  long long shownBytes = 0;
  long long shownFromUs = 0;
  long long shownPerWindow = 0;
  unsigned fullLooks = 0;  // rounds in a row the TCP queue was full
  bool wireFull = false;   // the TCP queue was at its bound when last looked at
};

// How often, in rounds with a full TCP queue (kWireLookMs apart), the
// peer's window is looked at.
constexpr unsigned kWindowLookEvery = 250;

// Most of the line's time the allowance may save up: a quiet line lets the
// next write go at once, up to about a UART's buffer, and no more.
constexpr long long kAllowanceMaxBytes = 512;
// What an exhausted allowance grows by, at most, before data goes again:
// a slow upload wakes the relay once a step, a single byte once its time
// has come.
constexpr long long kPaceStepBytes = 64;
// A UART brings no more than its rate.  A line that brings more than twice
// the rate set over a window has no UART at that rate behind it (a
// pseudo-terminal, a USB modem on the server): it takes what is written at
// least as fast as it brings data, and its allowance grows at that pace.
constexpr long long kShownWindowUs = 200000;

long long NowUs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The bytes the line rate lets the port's data take now (kChunk when not
// paced), and in *waitMs how long until more are allowed.
std::size_t RateRoom(Relay& r, int* waitMs) {
  *waitMs = -1;
  const unsigned charUs = r.c->charTimeUs.load(std::memory_order_relaxed);
  if (charUs == 0) return kChunk;
  const long long now = NowUs();
  const long long cap = std::max<long long>(kAllowanceMaxBytes, 10000 / charUs) * 1000;
  const long long elapsed = now - r.allowanceAtUs;
  const long long atRate = elapsed * 1000 / charUs;
  // A rate shown is taken while the line is still bringing data.
  const long long perWindow = now - r.shownFromUs < 2 * kShownWindowUs ? r.shownPerWindow : 0;
  const long long shown = std::min(elapsed, kShownWindowUs) * perWindow * 1000 / kShownWindowUs;
  r.allowance = std::min(cap, r.allowance + std::max(atRate, shown));
  r.allowanceAtUs = now;
  const long long bytes = r.allowance / 1000;
  if (bytes > 0) return static_cast<std::size_t>(std::min<long long>(bytes, kChunk));
  // Nothing allowed: the relay sleeps until what the port has written is
  // allowed, a step's worth at most, rather than waking for every byte of
  // a slow upload.
  int waiting = 0;
  if (ioctl(r.c->relayEnd, SIOCINQ, &waiting) != 0 || waiting <= 0) waiting = 1;  // cannot tell: a byte
  const long long step = std::min<long long>({kPaceStepBytes, cap / 1000, waiting}) * 1000;
  *waitMs = static_cast<int>(std::max<long long>(1, (step - r.allowance) * charUs / 1000000 + 1));
  return 0;
}

// Counts what the server brought, for the rate the line shows.
void NoteShown(Relay& r, std::size_t n) {
  const unsigned charUs = r.c->charTimeUs.load(std::memory_order_relaxed);
  if (charUs == 0) return;
  const long long now = NowUs();
  r.shownBytes += static_cast<long long>(n);
  const long long span = now - r.shownFromUs;
  if (span < kShownWindowUs) return;
  const long long perWindow = r.shownBytes * kShownWindowUs / span;
  const long long atRate = kShownWindowUs / charUs;
  r.shownPerWindow = span < 2 * kShownWindowUs && perWindow > 2 * atRate ? perWindow : 0;
  r.shownBytes = 0;
  r.shownFromUs = now;
}

void TakeAllowance(Relay& r, std::size_t bytes) {
  if (r.c->charTimeUs.load(std::memory_order_relaxed) != 0) r.allowance -= static_cast<long long>(bytes) * 1000;
}

std::size_t ServerRoom(const Relay& r) { return kToServerSize - r.toServerLen; }

void QueueForServer(Relay& r, const BYTE* p, std::size_t n) {
  if (n > ServerRoom(r)) return;  // a server that reads nothing gets no more answers
  for (std::size_t i = 0; i < n; ++i) r.toServer[r.toServerLen++] = p[i];
}

void NoteComPort(Relay& r) {
  ComPortState s = ComPortState::Undecided;
  if (TelnetComPortOn(r.options)) s = ComPortState::On;
  if (r.options.comPortRefused) s = ComPortState::Refused;
  if (s == ComPortState::Undecided) return;
  r.c->comPort.store(static_cast<int>(s), std::memory_order_release);
  WakeWaiters(*r.c);
}

void OnComPort(Relay& r, const ComPortAnswer& a) {
  NetConnection& c = *r.c;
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
      c.values[a.code].store(a.value, std::memory_order_relaxed);
      if (a.code == kComSetControl) {
        const std::uint32_t n = c.answers[a.code].load(std::memory_order_relaxed);
        c.controlLog[n % NetConnection::kControlLog].store(static_cast<BYTE>(a.value), std::memory_order_relaxed);
      }
      c.answers[a.code].fetch_add(1, std::memory_order_release);
      WakeWaiters(c);
      return;
  }
  // The server asks who we are (a signature without text): told once.
  if (r.signatureSent) return;
  r.signatureSent = true;
  BYTE out[6 + 2 * sizeof kSignature];
  QueueForServer(r, out, ComPortCommand(kComSignature, kSignature, sizeof kSignature, out));
}

void OnEvent(Relay& r, const TelnetEvent& e) {
  if (e.kind == TelnetEventKind::Subnegotiation) {
    ComPortAnswer a{};
    if (ReadComPortAnswer(e, &a)) OnComPort(r, a);
    return;
  }
  BYTE out[3];
  QueueForServer(r, out, TelnetAnswer(r.options, e.kind, e.option, out));
  NoteComPort(r);
}

// Reads what the server sent and parses it into toPort.  False when the
// connection is gone.
bool FromServer(Relay& r) {
  const ssize_t got = recv(r.c->tcp, r.fromServer, sizeof r.fromServer, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  std::size_t at = 0;
  const std::size_t n = static_cast<std::size_t>(got);
  NoteShown(r, n);
  r.toPortLen = 0;
  r.toPortAt = 0;
  while (at < n) {
    TelnetEvent e;
    at += TelnetParse(r.parser, r.fromServer + at, n - at, TelnetBinaryIn(r.options), r.toPort, &r.toPortLen, &e);
    if (e.kind != TelnetEventKind::None) OnEvent(r, e);
  }
  return true;
}

// Passes on what waits for the port.  False when the port's end is gone.
bool ToPort(Relay& r) {
  while (r.toPortAt < r.toPortLen) {
    const ssize_t w = send(r.c->relayEnd, r.toPort + r.toPortAt, r.toPortLen - r.toPortAt, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      r.toPortAt += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  r.toPortLen = r.toPortAt = 0;
  return true;
}

// Sends what waits for the server.  False when the connection is gone.
bool ToServer(Relay& r) {
  while (r.toServerAt < r.toServerLen) {
    const ssize_t w =
        send(r.c->tcp, r.toServer + r.toServerAt, r.toServerLen - r.toServerAt, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      r.toServerAt += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  r.toServerLen = r.toServerAt = 0;
  return true;
}

// Room left under kWireBound in the TCP socket's queue.  A socket that
// cannot tell counts as empty: the queue is then bounded by SO_SNDBUF alone.
std::size_t WireRoom(const Relay& r) {
  int queued = 0;
  if (ioctl(r.c->tcp, SIOCOUTQ, &queued) != 0) queued = 0;
  return queued < kWireBound ? static_cast<std::size_t>(kWireBound - queued) : 0;
}

// Reads what the port wrote, at most wireRoom bytes, escaped into toServer.
// Returns 1 with data or nothing there, 0 at the port's end.
int FromPort(Relay& r, std::size_t wireRoom) {
  BYTE chunk[kChunk];
  std::size_t room = (ServerRoom(r) - kCommandRoom) / 2;
  if (room > kChunk) room = kChunk;
  if (room > wireRoom) room = wireRoom;
  const ssize_t got = recv(r.c->relayEnd, chunk, room, MSG_DONTWAIT);
  if (got == 0) return 0;
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 1 : 0;
  TakeAllowance(r, static_cast<std::size_t>(got));
  WakeWaiters(*r.c);  // a drain may be waiting for this
  r.toServerLen +=
      TelnetEscape(chunk, static_cast<std::size_t>(got), TelnetBinaryOut(r.options), r.toServer + r.toServerLen);
  return 1;
}

// Takes the commands waiting in the pipe, one packet each.
void FromCommandPipe(Relay& r) {
  BYTE packet[kCommandRoom];
  while (ServerRoom(r) >= sizeof packet) {
    const ssize_t got = read(r.c->commandIn, packet, sizeof packet);
    if (got <= 0) return;  // empty (EAGAIN), or the senders' end closed: nothing more
    QueueForServer(r, packet, static_cast<std::size_t>(got));
  }
}

// A purge: what the port wrote and the relay has not taken is dropped.
void DropPortData(Relay& r) {
  BYTE chunk[kChunk];
  while (recv(r.c->relayEnd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  WakeWaiters(*r.c);
}

// The port was closed: what it wrote goes to the server, for a moment.
void FlushAtClose(Relay& r) {
  const long long until = MonotonicMs() + kClosingFlushMs;
  bool portOpen = true;
  while (MonotonicMs() < until) {
    if (r.toServerLen == 0 && portOpen) portOpen = FromPort(r, kChunk) == 1 && r.toServerLen > 0;
    if (r.toServerLen == 0 || !ToServer(r)) return;
    if (r.toServerLen > 0) (void)WaitFor(r.c->tcp, true, 20);  // the bound is the loop's own
  }
}

// One round of the relay; false when it is over.
bool RelayRound(Relay& r) {
  NetConnection& c = *r.c;
  if (c.purge.exchange(false, std::memory_order_acq_rel)) DropPortData(r);
  const bool paused = c.suspended.load(std::memory_order_relaxed);
  // The port's data is taken only once what came before has gone, while
  // the server asks for no pause, and at the line's rate.
  const bool wantPort = r.toServerLen == 0 && !paused;
  int rateWaitMs = -1;
  const std::size_t rateRoom = wantPort ? RateRoom(r, &rateWaitMs) : 0;
  const bool mayTake = wantPort && rateRoom > 0;
  // A TCP queue found full is looked at before the wait; one with room only
  // once the port has data for it, so that a round which takes nothing from
  // the port (a block from the server) asks nothing.
  const bool lookNow = mayTake && r.wireFull;
  std::size_t wireRoom = lookNow ? std::min(rateRoom, WireRoom(r)) : mayTake ? rateRoom : 0;
  if (lookNow) r.wireFull = wireRoom == 0;
  const bool takePort = wireRoom > 0;
  const bool wireFull = mayTake && wireRoom == 0;
  pollfd p[3] = {
      {r.serverHungUp ? -1 : c.tcp,
       static_cast<short>((r.toPortLen == 0 ? POLLIN : 0) | (r.toServerLen > 0 ? POLLOUT : 0)), 0},
      {c.relayEnd, static_cast<short>((takePort ? POLLIN : 0) | (r.toPortLen > 0 ? POLLOUT : 0)), 0},
      {c.commandIn, static_cast<short>(ServerRoom(r) >= kCommandRoom ? POLLIN : 0), 0},
  };
  // A pause asked by the server, and a full TCP queue, are looked at again
  // now and then.
  // A full queue is a server that reads slowly or not at all: its window
  // decides whether the connection may be given up (net_window.h).
  if (wireFull && ++r.fullLooks % kWindowLookEvery == 1) FollowPeerWindow(c.tcp);
  if (!wireFull && r.fullLooks != 0) {
    r.fullLooks = 0;
    FollowPeerWindow(c.tcp);
  }
  if (poll(p, 3, paused ? 20 : wireFull ? kWireLookMs : rateWaitMs) < 0) return errno == EINTR;
  if (p[0].revents & POLLERR) return false;
  if ((p[0].revents & POLLHUP) && r.toPortLen > 0) r.serverHungUp = true;
  if ((p[0].revents & (POLLIN | POLLHUP)) && r.toPortLen == 0 && !FromServer(r)) return false;
  if (p[2].revents & POLLIN) FromCommandPipe(r);
  if (c.purge.exchange(false, std::memory_order_acq_rel)) DropPortData(r);
  if (r.toPortLen > 0 && !ToPort(r)) return false;
  if (r.toPortLen == 0) r.serverHungUp = false;
  if (p[1].revents & (POLLHUP | POLLERR)) {
    FlushAtClose(r);
    return false;
  }
  if ((p[1].revents & POLLIN) && takePort && r.toServerLen == 0) {
    if (!lookNow) {
      wireRoom = std::min(wireRoom, WireRoom(r));
      r.wireFull = wireRoom == 0;
    }
    if (wireRoom > 0 && FromPort(r, wireRoom) == 0) {
      FlushAtClose(r);
      return false;
    }
  }
  return r.toServerLen == 0 || ToServer(r);
}

void* RelayMain(void* arg) {
  NetConnection& c = *static_cast<NetConnection*>(arg);
  Relay* r = new (std::nothrow) Relay;
  if (r != nullptr) {
    r->c = &c;
    r->toServerLen = TelnetGreeting(r->options, r->toServer);
    while (RelayRound(*r)) {
    }
    delete r;
  }
  // Closing sockets and pipe ends cannot fail in a way that matters here:
  // the connection is over.
  (void)close(c.tcp);
  (void)close(c.relayEnd);
  (void)close(c.commandIn);
  c.relayEnded.store(true, std::memory_order_release);
  WakeWaiters(c);
  DropConnectionHold(&c);
  return nullptr;
}

}  // namespace

NetConnection* TakeConnectionRecord() {
  for (NetConnection& c : Records()) {
    int expected = 0;
    if (!c.holds.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) continue;
    c.relayEnded.store(false, std::memory_order_relaxed);
    c.comPort.store(0, std::memory_order_relaxed);
    c.suspended.store(false, std::memory_order_relaxed);
    c.lineErrors.store(0, std::memory_order_relaxed);
    for (auto& a : c.answers) a.store(0, std::memory_order_relaxed);
    c.charTimeUs.store(0, std::memory_order_relaxed);
    c.purge.store(false, std::memory_order_relaxed);
    c.lineAsked = {-1, -1};
    c.lineRefused = {};
    c.everAnswered = false;
    c.greeted = false;
    c.known = ServerSettings{};
    c.isKnown = {};
    c.linesUnanswered = false;
    c.isKnown.back() = true;  // the inbound flow control: none (ServerSettings) until set
    return &c;
  }
  return nullptr;
}

void WakeWaiters(NetConnection& conn) {
  // Taking the lock orders this after a waiter's look at what it waits
  // for: it is then either before its look or already waiting.
  { const std::lock_guard<std::mutex> lock(conn.waitLock); }
  conn.changed.notify_all();
}

void DropConnectionHold(NetConnection* conn) {
  if (conn == nullptr) return;
  int held = conn->holds.load(std::memory_order_acquire);
  for (;;) {
    if (held == 1) {
      // The last user (nobody else can drop now): the record goes free only
      // once the pipe's other end is closed, so that the next taker's
      // descriptors are never overwritten.
      (void)close(conn->commandOut);  // the pipe's other end is closed already
      conn->commandOut = -1;
      conn->holds.store(0, std::memory_order_release);
      return;
    }
    if (conn->holds.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return;
  }
}

bool StartRelay(NetConnection* conn) {
  // The relay takes no signal: they all stay with the program's threads.
  // pthread_sigmask cannot fail with a valid set and how.
  sigset_t all, previous;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &previous);
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    started = started && pthread_create(&thread, &attr, RelayMain, conn) == 0;
    (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised attribute
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace platform
