// SPDX-License-Identifier: MIT
// The telnet stream of a connection to a serial device server: the
// connection's record, and the port's reads and writes on its TCP socket.
// Internal to the platform layer.
//
// The port's descriptor is the TCP socket itself.  A read takes what the
// server sent and decodes it (telnet_protocol.h): it returns the data only,
// and handles the rest where it finds it -- the negotiation is answered,
// the COM port option's answers are published for the settings waiting for
// them (for each code a count of answers and the last value), and its
// notices (line state, modem state, flow suspend and resume) are kept.  A
// write doubles IAC and keeps to the line's pace (line_pace.h).
//
// A settings command goes out behind the data written before it (one byte
// stream).  Its answer is taken by whichever thread reads the socket:
//   - a thread waiting in NetWaitReadable (the port's reader, between its
//     reads) has the socket to itself; a settings waiter then waits on the
//     record's condition, which every read that finds something, and the
//     reader's return from its wait, signal;
//   - when no thread waits there (start-up, before the receive thread runs,
//     a transfer's restore, a reopen), the settings waiter reads the socket
//     itself.  The data it finds is held for the next port read, in order,
//     never lost; a reader that comes meanwhile finds it before it waits.
//     A writer held back (NetQueued) with no reader does the same.
// A read by any other thread while the settings waiter waits on the socket
// wakes it through the record's wake descriptor.  No wait polls a clock.
//
// The record lives on while any thread is still in one of these calls:
// each call takes a hold for its time (NetUse), the port one for as long
// as it has the connection.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/base/io.h"
#include "platform/base/os2types.h"
#include "platform/serial_driver/line_pace.h"
#include "platform/serial_driver/telnet_protocol.h"

namespace platform {

// What the server is known to hold, in the COM port option's own values.
struct ServerSettings {
  std::uint32_t baudRate = 9600;
  BYTE dataSize = 8;
  BYTE parity = 1;    // none
  BYTE stopSize = 1;  // one
  BYTE flowOut = 1;   // no flow control
  BYTE flowIn = 14;   // no inbound flow control
};

enum class ComPortState : int { Undecided = 0, On = 1, Refused = -1 };

// Data a settings waiter read and holds for the port's next read.
inline constexpr std::size_t kHeldSize = 32768;
// Bytes for the server that the socket has not taken yet: the rest of a
// write the send queue cut short, commands, negotiation answers.
inline constexpr std::size_t kPendingSize = 4096;

struct NetConnection {
  // The port's hold, and one for each call in progress; free at none.
  std::atomic<int> holds{0};
  std::atomic<bool> ended{false};      // the TCP connection is gone
  std::atomic<int> comPort{0};         // a ComPortState
  std::atomic<bool> suspended{false};  // the server asked for a pause in data (FLOWCONTROL-SUSPEND)
  std::atomic<BYTE> lineState{0};
  std::atomic<BYTE> modemState{0};
  // Line-state notifications that carried a break, framing, parity or
  // overrun error (line_errors.h).
  std::atomic<std::uint32_t> lineErrors{0};
  std::array<std::atomic<std::uint32_t>, kComCommands> answers{};  // count of answers per code
  std::array<std::atomic<std::uint32_t>, kComCommands> values{};   // the last answer's value
  // The SET-CONTROL answers in the order they came (the last kControlLog),
  // counted by answers[kComSetControl]: DTR, RTS and flow share the code.
  static constexpr std::size_t kControlLog = 8;
  std::array<std::atomic<BYTE>, kControlLog> controlLog{};

  // The stream's state, under io.
  std::mutex io;
  std::condition_variable changed;  // an answer came, or the socket's reader left it
  int wakeFd = -1;                  // an eventfd: wakes a settings waiter's own wait on the socket
  TelnetParser parser{};
  TelnetOptions options{};
  bool signatureSent = false;
  int readersWaiting = 0;    // threads in NetWaitReadable
  bool selfWaiting = false;  // a settings waiter waits on the socket itself
  std::array<BYTE, kHeldSize> held{};
  std::size_t heldAt = 0, heldLen = 0;
  std::array<BYTE, kPendingSize> pending{};
  std::size_t pendingLen = 0;
  std::size_t pendingKeep = 0;  // the pending bytes a purge may not drop (commands, half an IAC pair)
  LinePace pace{};
  unsigned fullLooks = 0;  // writes in a row that found the send queue full
  // The socket's queue at the last look, and what was handed to it since:
  // together a bound on what it holds now, so that it is looked at only
  // when that bound could reach the writer's.
  int wireSeen = 0;
  std::size_t sentSinceLook = 0;

  // Under the port's config lock (or the opener's alone): what the server
  // is known to hold, and whether each part is known at all.
  ServerSettings known{};
  std::array<bool, 6> isKnown{};
  bool linesUnanswered = false;  // the server left a modem line request unanswered
  // DTR [0] and RTS [1] as last asked of this connection (-1: not asked
  // yet, else 0 off, 1 on), and whether the server answered that request
  // with the other value.
  std::array<int, 2> lineAsked{-1, -1};
  std::array<bool, 2> lineRefused{};
  bool everAnswered = false;  // any settings answer came on this connection
  bool greeted = false;       // the notices and settings were asked, the lines raised
};

// A free record with the port's hold taken, its answers cleared and its
// greeting queued; nullptr when every record is in use (or no wake
// descriptor could be had).
NetConnection* TakeConnectionRecord();

// Drops the port's hold (or a call's).
void DropConnectionHold(NetConnection* conn);

// A call's hold on a record, for the call's time.
class NetUse {
 public:
  explicit NetUse(NetConnection& c) : c_(c) { c_.holds.fetch_add(1, std::memory_order_acq_rel); }
  ~NetUse() { DropConnectionHold(&c_); }
  NetUse(const NetUse&) = delete;
  NetUse& operator=(const NetUse&) = delete;

 private:
  NetConnection& c_;
};

// The port's read: data only, from what a waiter held first; -1 with
// EAGAIN when nothing but commands (or nothing) came, 0 at the
// connection's end.  Never waits.
ssize_t NetRead(NetConnection& c, int fd, void* buf, std::size_t n);

// The port's wait for something to read, as WaitReadable (readable_wait.h)
// with its wake descriptor, until the monotonic clock reads untilMs.
WaitResult NetWaitReadable(NetConnection& c, int fd, std::uint32_t generation, long long untilMs, int wakeFd);

// The port's write: IAC doubled, at once; -1 with EAGAIN when the socket
// takes nothing or the server asked for a pause.  Never waits.
ssize_t NetWrite(NetConnection& c, int fd, const void* buf, std::size_t n);

// The bytes written that are still ahead of the line's pace, or waiting
// in the socket beyond its bound (at least the writer's bound while the
// server asks for a pause).  When that holds the writer back and no thread
// waits to read the socket, it takes the socket's input in first, as a
// settings waiter does (the data held for the next read): the server's
// RESUME ends the pause at the writer's next look.
int NetQueued(NetConnection& c, int fd);

// Queues a command (or answer) for the server behind everything written
// before it, and sends what the socket takes.  False when there is no room
// (a server that reads nothing) or the socket failed.
bool NetSendCommand(NetConnection& c, int fd, const BYTE* bytes, std::size_t n);

// Waits until done() holds, the connection ends or the monotonic clock
// passes deadlineMs, reading the socket itself when no reader does (see
// above).  Returns done().
template <typename Done>
bool NetAwait(NetConnection& c, int fd, long long deadlineMs, Done done);

// A bounded drain: what waits for the socket is sent (as long as it goes
// on taking it, stallMs without progress at most), then the line is given
// the time its last byte takes at the pace.  True when all of it left.
bool NetDrainLine(NetConnection& c, int fd, int stallMs);

// Esc's discard of what Veltrax holds: the data not yet sent, and the
// line's pace.
void NetDiscard(NetConnection& c);

// The character time in force on the server's line (0: not paced).
void NetSetCharTime(NetConnection& c, unsigned charUs);

// At the port's close: what waits for the socket is sent, for a moment.
void NetFlushAtClose(NetConnection& c, int fd);

// ---- the wait's one step (for NetAwait) ----------------------------------

// With io held: reads what the socket has or waits on it (or on the
// record's condition) until something changed; false once the deadline
// has passed.
bool NetAwaitStep(NetConnection& c, int fd, std::unique_lock<std::mutex>& lock, long long deadlineMs);

template <typename Done>
bool NetAwait(NetConnection& c, int fd, long long deadlineMs, Done done) {
  const NetUse use(c);
  std::unique_lock<std::mutex> lock(c.io);
  while (!done() && !c.ended.load(std::memory_order_acquire) && NetAwaitStep(c, fd, lock, deadlineMs)) {
  }
  return done();
}

}  // namespace platform
