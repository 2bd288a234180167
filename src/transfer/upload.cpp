// Text and binary upload: the file goes to the port in blocks of up to 64
// bytes, with no protocol.  Each block is written in the background while
// the next one is read and converted; WriteDoneSem tells when the write in
// flight has finished, and the upload waits for it before it touches the
// transmit buffer again and before every return.
#include "transfer/upload.h"

#include <algorithm>
#include <array>

#include "platform/text_stream.h"
#include "terminal/console_input.h"
#include "terminal/shared_state.h"

namespace {

constexpr USHORT kBlockSize = 64;
constexpr USHORT kFileNameMax = 64;
constexpr BYTE kLineFeed = 0x0A;
constexpr BYTE kCarriageReturn = 0x0D;

// The semaphore calls fail only for a null semaphore, which these are not,
// so their results are not looked at; nor is StreamClose's, which fails
// only for a stream that is not open.
void WaitForWriteDone() { DosSemWait(&Sems.WriteDoneSem, SEM_INDEFINITE_WAIT); }

}  // namespace

USHORT UploadFile(char mode) {
  const StreamMode streamMode = mode == 'a' ? StreamMode::Text : StreamMode::Binary;
  std::array<char, kFileNameMax + 1> name{};
  std::array<BYTE, kBlockSize> readBuffer{};
  std::array<BYTE, kBlockSize> transmitBuffer{};
  // Filled in by the background write; never looked at: errors of the port
  // write are neither detected nor reported, the next block simply follows.
  USHORT writeResult = 0;
  USHORT bytesWritten = 0;
  FileStream file{};

  // The prompt and the open own the screen; the receive thread waits.
  DosSemRequest(&Sems.TerminalSem, SEM_INDEFINITE_WAIT);
  PromptLine("Enter file name: ", name.data(), kFileNameMax);
  if (StreamOpen(name.data(), streamMode, &file) != 0) {
    StdErrPrintf("\nOpen error: %s\r\n", name.data());
    DosSemClear(&Sems.TerminalSem);
    return 1;
  }
  DosSemClear(&Sems.TerminalSem);
  DosSemClear(&Sems.WriteDoneSem);  // no write yet: the first wait passes at once

  for (;;) {
    USHORT count = 0;
    const StreamResult read = StreamRead(&file, readBuffer.data(), kBlockSize, &count);
    if (read == StreamResult::End) {
      StreamClose(&file);
      WaitForWriteDone();
      return 0;
    }
    if (read == StreamResult::Failed) {
      // The blocks read before the failure have been started; let the last
      // of them finish before saying so and returning.
      WaitForWriteDone();
      StreamClose(&file);
      StdErrPrintf("\r\nFile read error: %s\r\n", name.data());
      return 1;
    }
    if (streamMode == StreamMode::Text) {
      std::replace(readBuffer.begin(), readBuffer.begin() + count, kLineFeed, kCarriageReturn);
    }

    WaitForWriteDone();  // the transmit buffer is free again
    std::copy_n(readBuffer.begin(), count, transmitBuffer.begin());

    if (EscapePressed() != 0) {
      // The same words for a binary upload too: this has always been the
      // message of both modes, and users and their scripts wait for it.
      StdErrPrintf("\r\nText upload aborted.\r\n");
      StreamClose(&file);
      return 1;
    }

    DosSemSet(&Sems.WriteDoneSem);
    if (DosWriteAsync(ComHandle, &Sems.WriteDoneSem, transmitBuffer.data(), count, &writeResult,
                      &bytesWritten) != 0) {
      // Not started, so nothing will ever clear the semaphore: clear it here
      // (no write is in flight) and stop rather than wait for ever.
      DosSemClear(&Sems.WriteDoneSem);
      StreamClose(&file);
      StdErrPrintf("\r\nPort write error: upload stopped\r\n");
      return 1;
    }
  }
}
