// SPDX-License-Identifier: MIT
// Teletype output: bytes to the console's screen, unchanged; the notice queue.
#include "platform/console/screen.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/base/console_mode.h"
#include "platform/base/errors.h"
#include "platform/base/io.h"

namespace {

// A screen write that ended mid-line holds notices back this long: the
// program's prompts are written just before their line is read.  A notice
// waits so for at most kMidLineWaitMs after it was posted, so that text
// from the line without line ends cannot hold it back for good.
constexpr long long kMidLineHoldMs = 200;
constexpr long long kMidLineWaitMs = 1000;

// Every slot: Free -> Filling (by a poster) -> Ready -> Free (by the shower).
// No lock (platform.h: a thread may be suspended anywhere).
enum class Slot : std::uint8_t { Free, Filling, Ready };
constexpr std::size_t kNoticeSlots = 4;
struct Notice {
  std::atomic<Slot> state{Slot::Free};
  std::uint32_t order = 0;
  long long postedMs = 0;
  std::array<char, platform::kNoticeMax + 1> text{};
};
std::array<Notice, kNoticeSlots> g_notices;
std::atomic<std::uint32_t> g_nextOrder{0};
std::atomic<int> g_lineInputs{0};
// Screen writes, counted, and whether the last one ended mid-line: the
// write path only counts, and the clock is read by the one thread that
// shows notices, and only while one is queued.
std::atomic<std::uint32_t> g_screenWrites{0};
std::atomic<bool> g_midLine{false};
// The shower's own: the write it last saw ending mid-line, and when.
std::uint32_t g_midLineWrite = 0;
long long g_midLineSeenMs = -1;

bool EndsLine(char c) { return c == '\r' || c == '\n'; }

bool MustWait(const Notice& n) {
  if (g_lineInputs.load(std::memory_order_acquire) > 0) return true;
  if (!g_midLine.load(std::memory_order_relaxed)) return false;
  const long long now = platform::MonotonicMs();
  const std::uint32_t write = g_screenWrites.load(std::memory_order_relaxed);
  if (g_midLineSeenMs < 0 || write != g_midLineWrite) {
    g_midLineWrite = write;
    g_midLineSeenMs = now;
  }
  return now - g_midLineSeenMs < kMidLineHoldMs && now - n.postedMs < kMidLineWaitMs;
}

// The ready notice posted first, or null.
Notice* OldestReady() {
  Notice* oldest = nullptr;
  for (Notice& n : g_notices) {
    if (n.state.load(std::memory_order_acquire) != Slot::Ready) continue;
    if (oldest == nullptr || static_cast<std::int32_t>(n.order - oldest->order) < 0) oldest = &n;
  }
  return oldest;
}

}  // namespace

USHORT VioWrtTTY(const char* pch, USHORT cb, HVIO hvio) {
  if (hvio != 0 || (pch == nullptr && cb != 0)) return ERROR_INVALID_PARAMETER;
  if (cb == 0) return 0;
  const bool ok = platform::WriteAll(platform::ScreenFd(), pch, cb);
  g_midLine.store(!EndsLine(pch[cb - 1]), std::memory_order_relaxed);
  g_screenWrites.fetch_add(1, std::memory_order_relaxed);
  return ok ? 0 : ERROR_WRITE_FAULT;
}

namespace platform {

void PostNotice(const char* text) {
  for (Notice& n : g_notices) {
    Slot expected = Slot::Free;
    if (!n.state.compare_exchange_strong(expected, Slot::Filling, std::memory_order_acquire)) continue;
    n.order = g_nextOrder.fetch_add(1, std::memory_order_relaxed);
    n.postedMs = MonotonicMs();
    const std::size_t length = strnlen(text, kNoticeMax);
    std::memcpy(n.text.data(), text, length);
    n.text[length] = '\0';
    n.state.store(Slot::Ready, std::memory_order_release);
    return;
  }
  // Every slot waits already: the screen is not taking notices anyway.
}

void ShowPostedNotices() {
  for (Notice* n = OldestReady(); n != nullptr && !MustWait(*n); n = OldestReady()) {
    // Like every screen write of the program, its result is not examined.
    (void)VioWrtTTY(n->text.data(), static_cast<USHORT>(std::strlen(n->text.data())), 0);
    n->state.store(Slot::Free, std::memory_order_release);
  }
}

void LineInputBegins() { g_lineInputs.fetch_add(1, std::memory_order_acq_rel); }

void LineInputEnds() { g_lineInputs.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace platform
