// Background writes.  A write that the device can take at once is carried
// out by the caller before DosWriteAsync returns; any other goes to one
// worker thread, started on first use.
//
// Handing every block to the worker costs two thread hand-overs per block
// (the worker wakes for the write, the caller wakes for its end), each far
// dearer than the write of a small block into a device with room, and a
// binary upload is nothing but such blocks.  A device that shows no room
// (a serial line whose output queue is full, a far end that stopped reading)
// is written by the worker, so that the caller does not wait for it.
#include "platform/async_write.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/io.h"
#include "platform/semaphores.h"
#include "platform/threads.h"

namespace {

struct WriteRequest {
  HFILE hf;
  HSEM hsem;
  const void* buf;
  USHORT cb;
  PUSHORT rc;
  PUSHORT written;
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
WriteQueue& wq = *new WriteQueue;

void CarryOut(const WriteRequest& req) {
  USHORT written = 0;
  const USHORT rc = DosWrite(req.hf, req.buf, req.cb, &written);
  *req.rc = rc;
  *req.written = written;
  DosSemClear(req.hsem);  // the clear is what hands the buffer back
}

void* Worker(void*) {
  for (;;) {
    WriteRequest req{};
    {
      std::unique_lock<std::mutex> lock(wq.mutex);
      wq.changed.wait(lock, [] { return wq.count > 0 && !wq.writing; });
      req = wq.ring[wq.head];
      wq.head = (wq.head + 1) % kQueueSize;
      --wq.count;
      wq.writing = true;
    }
    CarryOut(req);
    {
      std::lock_guard<std::mutex> lock(wq.mutex);
      wq.writing = false;
    }
  }
  return nullptr;
}

// With wq.mutex held.
bool EnsureWorker() {
  if (wq.workerRunning) return true;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Worker, nullptr) != 0) return false;
  pthread_detach(thread);  // never joined; it lives until the process ends
  wq.workerRunning = true;
  return true;
}

// Whether the write can be made without waiting: the handle's descriptor
// reports room for writing (a terminal only once its output queue has
// drained below a few hundred bytes, a pipe with room for an atomic write).
// A handle that is not open goes to the worker, whose DosWrite reports it.
bool TakesItAtOnce(HFILE hf) {
  const auto ref = platform::HandleLookup(hf);
  return ref && platform::WaitFor(ref->fd, true, 0) == platform::WaitResult::Ready;
}

}  // namespace

USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode,
                     PUSHORT pcbWritten) {
  if (hsem == nullptr || pusErrCode == nullptr || pcbWritten == nullptr || (pBuf == nullptr && cbBuf > 0))
    return ERROR_INVALID_PARAMETER;
  const WriteRequest req{hf, hsem, pBuf, cbBuf, pusErrCode, pcbWritten};
  {
    std::lock_guard<std::mutex> lock(wq.mutex);
    if (!EnsureWorker()) return ERROR_NO_PROC_SLOTS;
    const bool nothingBefore = wq.count == 0 && !wq.writing;  // so the order is kept
    if (!nothingBefore || !TakesItAtOnce(hf)) {
      if (wq.count == kQueueSize) return ERROR_TOO_MANY_OPEN_FILES;
      wq.ring[(wq.head + wq.count) % kQueueSize] = req;
      ++wq.count;
      wq.changed.notify_one();
      return 0;
    }
    wq.writing = true;
  }
  CarryOut(req);
  bool queuedMeanwhile = false;  // by another thread: the worker may take it now
  {
    std::lock_guard<std::mutex> lock(wq.mutex);
    wq.writing = false;
    queuedMeanwhile = wq.count > 0;
  }
  if (queuedMeanwhile) wq.changed.notify_one();
  return 0;
}
