// SPDX-License-Identifier: MIT
// Background writes.  What the device can take at once is written by the
// caller before DosWriteAsync returns; the rest, and any write queued
// behind another, goes to one worker thread, started on first use.
//
// Handing every block to the worker costs two thread hand-overs per block
// (the worker wakes for the write, the caller wakes for its end), each far
// dearer than the write of a small block into a device with room, and a
// binary upload is nothing but such blocks.  A device that shows no room
// (a serial line whose output queue is full, a far end that stopped reading)
// is written by the worker, so that the caller does not wait for it.
//
// The serial port is simply written: its descriptor does not block, so a
// write() takes what there is room for at once, and a separate look for
// room first (a poll per block) would only repeat what the write finds.
// Other handles are looked at first (they may block) and written whole.
#include "platform/files/async_write.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/base/handles.h"
#include "platform/base/io.h"
#include "platform/base/semaphores.h"
#include "platform/base/threads.h"
#include "platform/files/files.h"
#include "platform/serial_driver/serial_io.h"
#include "platform/serial_driver/serial_port.h"

namespace {

struct WriteRequest {
  HFILE hf;
  HSEM hsem;
  const void* buf;
  USHORT cb;
  PUSHORT rc;
  PUSHORT written;
  USHORT done;  // bytes of buf the caller wrote already
};

constexpr std::size_t kQueueSize = 8;

// Made once and never destroyed: the worker waits on the condition variable
// until the process ends, and destroying one that has a waiter (as the exit
// handlers would) blocks for ever.
struct WriteQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<WriteRequest, kQueueSize> ring;  // guarded by mutex
  std::size_t head = 0;                       // next request to carry out
  std::size_t count = 0;                      // requests waiting
  bool writing = false;                       // a write is being carried out (by either thread)
  bool workerRunning = false;
};
WriteQueue& g_writeQueue = *new WriteQueue;

void CarryOut(const WriteRequest& req) {
  USHORT written = 0;
  const USHORT rc =
      DosWrite(req.hf, static_cast<const BYTE*>(req.buf) + req.done, static_cast<USHORT>(req.cb - req.done), &written);
  *req.rc = rc;
  *req.written = static_cast<USHORT>(req.done + written);
  DosSemClear(req.hsem);  // the clear is what hands the buffer back
}

void* Worker(void*) {
  for (;;) {
    WriteRequest req{};
    {
      std::unique_lock<std::mutex> lock(g_writeQueue.mutex);
      g_writeQueue.changed.wait(lock, [] { return g_writeQueue.count > 0 && !g_writeQueue.writing; });
      req = g_writeQueue.ring[g_writeQueue.head];
      g_writeQueue.head = (g_writeQueue.head + 1) % kQueueSize;
      --g_writeQueue.count;
      g_writeQueue.writing = true;
    }
    CarryOut(req);
    {
      std::lock_guard<std::mutex> lock(g_writeQueue.mutex);
      g_writeQueue.writing = false;
    }
  }
  return nullptr;
}

// With g_writeQueue.mutex held.
bool EnsureWorker() {
  if (g_writeQueue.workerRunning) return true;
  pthread_t thread;
  platform::ShareOneHeap();
  if (pthread_create(&thread, nullptr, Worker, nullptr) != 0) return false;
  pthread_detach(thread);  // never joined; it lives until the process ends
  g_writeQueue.workerRunning = true;
  return true;
}

enum class AtOnce {
  Finished,   // the caller wrote it all; *rc and *written are filled in
  WriteHere,  // a handle other than the port reports room: the caller writes it whole
  Queue,      // for the worker (from req->done on)
};

// With g_writeQueue.mutex held and no earlier write to be carried out.  The port is
// written without waiting (a lost port, or one without room, takes nothing
// and the worker's DosWrite sees to it); another handle is written by the
// caller if its descriptor reports room (a pipe with room for an atomic
// write, a regular file).  A handle that is not open goes to the worker,
// whose DosWrite reports it.
AtOnce WriteAtOnce(WriteRequest* req) {
  const auto ref = platform::HandleLookup(req->hf);
  if (!ref) return AtOnce::Queue;
  if (ref->kind != platform::HandleKind::Serial) {
    return platform::WaitFor(ref->fd, true, 0) == platform::WaitResult::Ready ? AtOnce::WriteHere : AtOnce::Queue;
  }
  if (!platform::SerialWriteAtOnce(platform::PortAt(ref->slot), ref->fd, req->buf, req->cb, &req->done)) {
    return AtOnce::Queue;
  }
  *req->rc = 0;
  *req->written = req->cb;
  return AtOnce::Finished;
}

}  // namespace

USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode, PUSHORT pcbWritten) {
  if (hsem == nullptr || pusErrCode == nullptr || pcbWritten == nullptr || (pBuf == nullptr && cbBuf > 0))
    return ERROR_INVALID_PARAMETER;
  WriteRequest req{hf, hsem, pBuf, cbBuf, pusErrCode, pcbWritten, 0};
  AtOnce how = AtOnce::Queue;
  {
    std::lock_guard<std::mutex> lock(g_writeQueue.mutex);
    if (!EnsureWorker()) return ERROR_NO_PROC_SLOTS;
    const bool nothingBefore = g_writeQueue.count == 0 && !g_writeQueue.writing;  // so the order is kept
    if (nothingBefore) how = WriteAtOnce(&req);
    if (how == AtOnce::Queue) {
      if (g_writeQueue.count == kQueueSize) return ERROR_TOO_MANY_OPEN_FILES;
      g_writeQueue.ring[(g_writeQueue.head + g_writeQueue.count) % kQueueSize] = req;
      ++g_writeQueue.count;
      g_writeQueue.changed.notify_one();
      return 0;
    }
    if (how == AtOnce::WriteHere) g_writeQueue.writing = true;
  }
  if (how == AtOnce::Finished) {
    DosSemClear(hsem);  // the clear is what hands the buffer back
    return 0;
  }
  CarryOut(req);
  bool queuedMeanwhile = false;  // by another thread: the worker may take it now
  {
    std::lock_guard<std::mutex> lock(g_writeQueue.mutex);
    g_writeQueue.writing = false;
    queuedMeanwhile = g_writeQueue.count > 0;
  }
  if (queuedMeanwhile) g_writeQueue.changed.notify_one();
  return 0;
}
