// Background writes carried out by one worker thread, started on first use.
#include "platform/async_write.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/files.h"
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
  bool workerRunning = false;
};
WriteQueue& wq = *new WriteQueue;

void* Worker(void*) {
  for (;;) {
    WriteRequest req{};
    {
      std::unique_lock<std::mutex> lock(wq.mutex);
      // An upload starts its next block a few microseconds after the last
      // one finished: look again briefly before going to sleep.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (wq.count == 0 && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      wq.changed.wait(lock, [] { return wq.count > 0; });
      req = wq.ring[wq.head];
      wq.head = (wq.head + 1) % kQueueSize;
      --wq.count;
    }
    USHORT written = 0;
    const USHORT rc = DosWrite(req.hf, req.buf, req.cb, &written);
    *req.rc = rc;
    *req.written = written;
    DosSemClear(req.hsem);  // the clear is what hands the buffer back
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

}  // namespace

USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode,
                     PUSHORT pcbWritten) {
  if (hsem == nullptr || pusErrCode == nullptr || pcbWritten == nullptr || (pBuf == nullptr && cbBuf > 0))
    return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(wq.mutex);
    if (!EnsureWorker()) return ERROR_NO_PROC_SLOTS;
    if (wq.count == kQueueSize) return ERROR_TOO_MANY_OPEN_FILES;
    wq.ring[(wq.head + wq.count) % kQueueSize] = WriteRequest{hf, hsem, pBuf, cbBuf, pusErrCode, pcbWritten};
    ++wq.count;
  }
  wq.changed.notify_one();
  return 0;
}
