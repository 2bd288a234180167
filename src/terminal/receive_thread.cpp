// SPDX-License-Identifier: MIT
#include "terminal/receive_thread.h"

#include <array>

#include "shared/shared_state.h"

namespace {

constexpr USHORT kReadSize = 512;

// A capture file that cannot be written is reported once, and again only
// after a later write has succeeded; the bytes still go to the screen.
bool g_captureFailing = false;

void Capture(const BYTE* bytes, USHORT count) {
  USHORT written = 0;
  const USHORT rc = DosWrite(CaptureHandle, bytes, count, &written);
  const bool ok = rc == 0 && written == count;
  if (!ok && !g_captureFailing) StdOutPrintf("\r\nCapture file write error\r\n");
  g_captureFailing = !ok;
}

}  // namespace

void ComReceiveThread() {
  std::array<BYTE, kReadSize> buffer;
  for (;;) {
    DosSemRequest(&Sems.TerminalSem, SEM_INDEFINITE_WAIT);
    USHORT bytesRead = 0;
    // A failed read shows nothing; the driver has already waited out its
    // time-out, so going round again at once does not spin.
    const USHORT rc = DosRead(ComHandle, buffer.data(), kReadSize, &bytesRead);
    if (rc == 0 && bytesRead > 0) {
      // Into the capture file first, then onto the screen: when a signal
      // ends the process between the two, the file still holds every byte
      // that was shown.
      if (CaptureFlag == 1) Capture(buffer.data(), bytesRead);
      VioWrtTTY(reinterpret_cast<const char*>(buffer.data()), bytesRead, 0);
    }
    DosSemClear(&Sems.TerminalSem);
  }
}
