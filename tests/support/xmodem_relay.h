// SPDX-License-Identifier: MIT
// A copying relay between two pseudo-terminal masters: what one side's
// program writes reaches the other side's program.  Each direction can be
// given faults: bytes inverted at chosen offsets of that direction's stream,
// and, from a seeded generator, bytes corrupted, dropped, duplicated or held
// back for a while.  With the same seed and the same traffic the same faults
// fall on the same bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vtest {

struct RelayFaults {
  // Offsets (0 is the first byte this direction carries) whose byte is
  // inverted (xor FFh) on its way through.
  std::vector<std::uint64_t> invertAt;
  // Seeded random faults, each a chance per byte in parts per million.
  std::uint32_t seed = 1;
  std::uint32_t corruptPpm = 0;    // one random bit of the byte flipped
  std::uint32_t dropPpm = 0;       // the byte is not passed on
  std::uint32_t duplicatePpm = 0;  // the byte is passed on twice
  std::uint32_t delayPpm = 0;      // the relay stops for up to maxDelayMs before the byte
  int maxDelayMs = 0;
};

struct RelayCounts {
  std::atomic<std::uint64_t> carried{0};  // bytes read from the source side
  std::atomic<std::uint64_t> corrupted{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> duplicated{0};
  std::atomic<std::uint64_t> delayed{0};
};

struct Relay {
  int sideA = -1;  // usually the sender's pty master
  int sideB = -1;  // usually the port's far-end master
  RelayFaults aToB;
  RelayFaults bToA;
  RelayCounts countsAToB;
  RelayCounts countsBToA;
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};
  std::thread worker;

  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();  // stops it, so a test that fails half-way leaves no thread behind
};

// Starts copying between the two descriptors (which stay the caller's).
// Returns false when the relay could not be started.
bool StartRelay(Relay* relay, int sideA, int sideB, const RelayFaults& aToB, const RelayFaults& bToA);

// Stops the relay and waits for its thread.  Bytes not yet passed on are
// dropped.  Safe to call on a relay that was never started.
void StopRelay(Relay* relay);

}  // namespace vtest
