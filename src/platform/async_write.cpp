// Background writes carried out by one worker thread, started on first use.
#include "platform/async_write.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/files.h"
#include "platform/semaphores.h"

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

std::mutex queueMutex;
std::condition_variable queueChanged;
std::array<WriteRequest, kQueueSize> queue;  // ring, guarded by queueMutex
std::size_t head = 0;                        // next request to carry out
std::size_t count = 0;                       // requests waiting
bool workerRunning = false;

void* Worker(void*) {
  for (;;) {
    WriteRequest req{};
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      queueChanged.wait(lock, [] { return count > 0; });
      req = queue[head];
      head = (head + 1) % kQueueSize;
      --count;
    }
    USHORT written = 0;
    const USHORT rc = DosWrite(req.hf, req.buf, req.cb, &written);
    *req.rc = rc;
    *req.written = written;
    DosSemClear(req.hsem);  // the clear is what hands the buffer back
  }
  return nullptr;
}

// With queueMutex held.
bool EnsureWorker() {
  if (workerRunning) return true;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Worker, nullptr) != 0) return false;
  pthread_detach(thread);  // never joined; it lives until the process ends
  workerRunning = true;
  return true;
}

}  // namespace

USHORT DosWriteAsync(HFILE hf, HSEM hsem, const void* pBuf, USHORT cbBuf, PUSHORT pusErrCode,
                     PUSHORT pcbWritten) {
  if (hsem == nullptr || pusErrCode == nullptr || pcbWritten == nullptr || (pBuf == nullptr && cbBuf > 0))
    return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!EnsureWorker()) return ERROR_TOO_MANY_OPEN_FILES;
    if (count == kQueueSize) return ERROR_TOO_MANY_OPEN_FILES;
    queue[(head + count) % kQueueSize] = WriteRequest{hf, hsem, pBuf, cbBuf, pusErrCode, pcbWritten};
    ++count;
  }
  queueChanged.notify_one();
  return 0;
}
