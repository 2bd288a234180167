// SPDX-License-Identifier: MIT
// A connection to a serial device server and its relay thread (see
// net_device.h): the record both sides share, and the relay itself.
// Internal to the platform layer.
//
// The relay owns the TCP socket, its end of the local socket pair and the
// read end of the command pipe; it parses what the server sends
// (telnet_protocol.h), answers the negotiation itself, passes data on, and
// publishes the COM port option's answers: for each code a count of
// answers and the last value, in atomic words.  Program threads send
// commands by one write of the pipe each (a packet pipe, so that a command
// is never split) and wait on the connection's condition until the count
// moves; the relay wakes them whenever anything they wait for changed (an
// answer, the option decided, data taken from the port, the end).
//
// The relay takes the port's data no faster than the line rate in force
// (charTimeUs), so that a server's buffers never hold more than a moment of
// the line's time; and on a purge it drops what the port wrote and has not
// yet been taken.
#pragma once
#ifndef VELTRAX_PLATFORM_INTERNAL
#error "internal to the platform layer: the program includes platform/platform.h"
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/os2types.h"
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

struct NetConnection {
  // Two holds while in use: the relay's and the port's; free at none.
  std::atomic<int> holds{0};
  std::atomic<bool> relayEnded{false};  // the TCP connection is gone
  std::atomic<int> comPort{0};          // a ComPortState
  std::atomic<bool> suspended{false};   // the server asked for a pause in data (FLOWCONTROL-SUSPEND)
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
  // Microseconds a character takes on the server's line; 0: not paced.
  std::atomic<unsigned> charTimeUs{0};
  // Set by NetPurge: the relay drops what the port wrote and not yet taken.
  std::atomic<bool> purge{false};
  // Waiters for an answer or for the relay to take the port's data.
  std::mutex waitLock;
  std::condition_variable changed;
  int tcp = -1;
  int portEnd = -1;     // the port's end of the socket pair (the port's descriptor)
  int relayEnd = -1;    // the relay's end of the socket pair
  int commandIn = -1;   // the command pipe, relay's end
  int commandOut = -1;  // the command pipe, the senders' end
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

// A free record with both holds taken, its answers cleared; nullptr when
// every record is in use.
NetConnection* TakeConnectionRecord();

// Wakes every thread waiting on conn's condition.
void WakeWaiters(NetConnection& conn);

// Drops one hold (the relay's or the port's).
void DropConnectionHold(NetConnection* conn);

// Starts the relay on conn's descriptors (which it closes when it ends).
// False when no thread could be started; the descriptors are then the
// caller's to close and the relay's hold still taken.
bool StartRelay(NetConnection* conn);

}  // namespace platform
