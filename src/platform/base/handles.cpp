// SPDX-License-Identifier: MIT
#include "platform/base/handles.h"

#include <array>
#include <atomic>

namespace platform {
namespace {

struct Slot {
  std::atomic<HandleKind> kind{HandleKind::Free};
  std::atomic<int> fd{-1};
};

std::array<Slot, kHandleSlots> g_slots;

std::optional<std::size_t> SlotOf(HFILE hf) {
  if (hf < kFirstHandle) return std::nullopt;
  const std::size_t slot = static_cast<std::size_t>(hf - kFirstHandle);
  if (slot >= kHandleSlots) return std::nullopt;
  return slot;
}

}  // namespace

std::optional<std::size_t> HandleReserve() {
  for (std::size_t i = 0; i < kHandleSlots; ++i) {
    HandleKind expected = HandleKind::Free;
    if (g_slots[i].kind.compare_exchange_strong(expected, HandleKind::Reserved, std::memory_order_acq_rel)) {
      return i;
    }
  }
  return std::nullopt;
}

void HandleUnreserve(std::size_t slot) {
  g_slots[slot].fd.store(-1, std::memory_order_relaxed);
  g_slots[slot].kind.store(HandleKind::Free, std::memory_order_release);
}

HFILE HandlePublish(std::size_t slot, int fd, HandleKind kind) {
  g_slots[slot].fd.store(fd, std::memory_order_relaxed);
  // The release store makes the descriptor, and everything the opener set up
  // for the slot before it, visible to any thread that sees the kind.
  g_slots[slot].kind.store(kind, std::memory_order_release);
  return static_cast<HFILE>(kFirstHandle + slot);
}

std::optional<HandleRef> HandleLookup(HFILE hf) {
  const auto slot = SlotOf(hf);
  if (!slot) return std::nullopt;
  const HandleKind kind = g_slots[*slot].kind.load(std::memory_order_acquire);
  if (kind != HandleKind::File && kind != HandleKind::Serial) return std::nullopt;
  const int fd = g_slots[*slot].fd.load(std::memory_order_relaxed);
  if (fd < 0) return std::nullopt;  // being closed right now
  return HandleRef{fd, kind, *slot};
}

std::optional<HandleRef> HandleDetach(HFILE hf) {
  const auto slot = SlotOf(hf);
  if (!slot) return std::nullopt;
  const HandleKind kind = g_slots[*slot].kind.load(std::memory_order_acquire);
  if (kind != HandleKind::File && kind != HandleKind::Serial) return std::nullopt;
  // Whoever swaps the descriptor out owns the close; a second DosClose of the
  // same handle finds -1 and fails.
  const int fd = g_slots[*slot].fd.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return std::nullopt;
  return HandleRef{fd, kind, *slot};
}

void HandleFree(std::size_t slot) { g_slots[slot].kind.store(HandleKind::Free, std::memory_order_release); }

}  // namespace platform
