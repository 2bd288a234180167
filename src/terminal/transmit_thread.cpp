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

// Whether the keys dropped while the line's device is down have been
// reported (once per outage).
bool g_droppedKeysReported = false;

void ReportDriverError(BYTE status) {
  StdOutPrintf("\r\nCOM Driver reports error %u\r\n", static_cast<unsigned>(status));
}

BYTE ComStatus() {
  BYTE status = 0;  // stays 0 when the status query itself fails
  DosDevIOCtl(&status, nullptr, ASYNC_GETCOMMSTATUS, IOCTL_ASYNC, ComHandle);
  return status;
}

// While the driver reports the device failed (the port is lost and waits to
// come back) a key is dropped at once: waiting out the write time-out for
// each would hold the keyboard a second per key of a paste, and Alt-X
// behind them.
void SendKey(UCHAR character) {
  const BYTE before = ComStatus();
  if ((before & COM_STATUS_DEVICE_ERROR) != 0) {
    if (!g_droppedKeysReported) ReportDriverError(before);
    g_droppedKeysReported = true;
    return;
  }
  g_droppedKeysReported = false;
  USHORT sent = 0;
  DosWrite(ComHandle, &character, 1, &sent);  // judged by its count alone
  if (sent != 0) return;
  const BYTE status = ComStatus();
  ReportDriverError(status);
  g_droppedKeysReported = (status & COM_STATUS_DEVICE_ERROR) != 0;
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
    SendKey(character);
  }
}
