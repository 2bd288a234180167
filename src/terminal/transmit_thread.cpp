// SPDX-License-Identifier: MIT
#include "terminal/transmit_thread.h"

#include <array>

#include "shared/console_input.h"
#include "shared/shared_state.h"
#include "transfer/upload.h"
#include "transfer/xmodem_receive.h"

namespace {

constexpr UCHAR kScanAltX = 0x2D;
constexpr UCHAR kScanAltA = 0x1E;
constexpr UCHAR kScanAltF = 0x21;
constexpr UCHAR kScanAltR = 0x13;
constexpr USHORT kExitAnswerMax = 4;
constexpr USHORT kFileNameMax = 64;

void ConfirmExit() {
  std::array<char, kExitAnswerMax + 1> answer{};
  DosSemRequest(&Sems.TerminalSem, SEM_INDEFINITE_WAIT);
  PromptLine("Exit to DOS? ", answer.data(), kExitAnswerMax);
  DosSemClear(&Sems.TerminalSem);
  char first = answer[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first == 'Y') DosSemClear(&Sems.ExitSem);
}

void ReceiveCommand() {
  std::array<char, kFileNameMax + 1> name{};
  DosSemRequest(&Sems.TerminalSem, SEM_INDEFINITE_WAIT);
  PromptLine("Enter receive filename: ", name.data(), kFileNameMax);
  if (XModemReceive(name.data()) != 0) StdOutLine("XModem receive failed");
  DosSemClear(&Sems.TerminalSem);
}

// Keys go out in one write when several are waiting (a paste, keys typed
// ahead), each still as the byte it is: this many at most.
constexpr USHORT kKeysAtOnce = 512;
// Keys typed on behind keys the line did not take, with no pause of this
// long, are dropped with them: the line has just shown it takes nothing,
// and waiting out the write time-out for each would hold Alt-X behind a
// paste for as long as the paste has keys.
constexpr LONG kTypedOnMs = 500;

// Whether the keys dropped while the line's device is down have been
// reported (once per outage).
bool g_droppedKeysReported = false;
// Whether keys are being dropped behind a write the line did not take, and
// when the last of them was seen (DosGetMsCount).
bool g_refusing = false;
ULONG g_refusedAtMs = 0;
// Whether that write found the line's device gone (a lost port): keys are
// then dropped only while it is still gone, so that keys typed once it is
// back go out.
bool g_refusedDeviceDown = false;

void ReportDriverError(BYTE status) {
  StdOutPrintf("\r\nCOM Driver reports error %u\r\n", static_cast<unsigned>(status));
}

BYTE ComStatus() {
  BYTE status = 0;  // stays 0 when the status query itself fails
  DosDevIOCtl(&status, nullptr, ASYNC_GETCOMMSTATUS, IOCTL_ASYNC, ComHandle);
  return status;
}

// Whether a key that came at arrivedMs was typed on behind keys the line
// did not take (after a lost port, only while it is still lost).  Each
// such key carries the dropping on.
bool TypedOnBehindRefusedKeys(ULONG arrivedMs) {
  if (!g_refusing) return false;
  g_refusing = static_cast<LONG>(arrivedMs - g_refusedAtMs) < kTypedOnMs &&
               (!g_refusedDeviceDown || (ComStatus() & COM_STATUS_DEVICE_ERROR) != 0);
  if (g_refusing) g_refusedAtMs = DosGetMsCount();
  return g_refusing;
}

// Sends the key, and the keys typed right behind it that go out as they
// are, in one write.  Keys the line does not take are reported with the
// driver's status, asked only then, so that a line error that came before
// them still shows in it; they are dropped, and never sent later.  While
// the driver reports the device failed, a further report is left out.
void SendKeys(UCHAR first, ULONG arrivedMs) {
  std::array<CHAR, kKeysAtOnce> keys{};
  keys[0] = static_cast<CHAR>(first);
  USHORT more = 0;
  ULONG lastMs = arrivedMs;
  KbdCharsIn(keys.data() + 1, kKeysAtOnce - 1, &more, &lastMs, 0);  // returns 0; more stays 0 otherwise
  const USHORT count = static_cast<USHORT>(1 + more);
  if (TypedOnBehindRefusedKeys(arrivedMs)) return;
  USHORT sent = 0;
  DosWrite(ComHandle, keys.data(), count, &sent);  // judged by its count alone
  if (sent == count) {
    g_droppedKeysReported = false;
    return;
  }
  const BYTE status = ComStatus();
  const bool deviceDown = (status & COM_STATUS_DEVICE_ERROR) != 0;
  if (!deviceDown || !g_droppedKeysReported) ReportDriverError(status);
  g_droppedKeysReported = deviceDown;
  g_refusing = true;
  g_refusedDeviceDown = deviceDown;
  g_refusedAtMs = DosGetMsCount();
}

}  // namespace

void ComTransmitThread() {
  for (;;) {
    KBDKEYINFO key{};
    if (KbdCharIn(&key, IO_WAIT, 0) != 0 || (key.fbStatus & KBDTRF_FINAL_CHAR_IN) == 0) {
      // No new key: do not act on a stale record, and do not spin if the
      // console keeps failing.
      DosSleep(100);
      continue;
    }
    const UCHAR character = key.chChar;
    const UCHAR scan = key.chScan;

    // A command is a key with character 00h; its scan code says which.
    // Each command ends the key: none is ever sent.
    if (character == 0x00) {
      switch (scan) {
        case kScanAltX: ConfirmExit(); continue;
        case kScanAltA: UploadFile('a'); continue;
        case kScanAltF: UploadFile('f'); continue;
        case kScanAltR: ReceiveCommand(); continue;
        default: break;
      }
    }

    const bool extended = (character == 0x00 || character == 0xE0) && scan != 0;
    if (extended) continue;
    SendKeys(character, key.time);
  }
}
