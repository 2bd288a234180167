// SPDX-License-Identifier: MIT
// Text and binary upload: the file goes to the port in blocks of up to 64
// bytes, with no protocol.  Each block is written in the background while
// the next one is read and converted; WriteDoneSem tells when the write in
// flight has finished, and the upload waits for it before it touches the
// transmit buffer again and before every return.
//
// A write ends short when the far end took nothing for a whole write
// time-out; the rest of the block is then written again, so that no byte
// of the file is left out, until the line has kept nothing for kStallMs
// (the upload then stops and says so) or Esc is pressed (looked at after
// every short write).  What a write reports with ERROR_WRITE_FAULT was not
// kept: it went to a port that was lost, or to one whose devices keep
// being lost soon after they come back (a server that takes each
// connection only to drop it), so it does not restart that minute.
#include "transfer/upload.h"

#include <algorithm>
#include <array>

#include "shared/console_input.h"
#include "shared/shared_state.h"

namespace {

constexpr USHORT kBlockSize = 64;
constexpr USHORT kFileNameMax = 64;
constexpr BYTE kLineFeed = 0x0A;
constexpr BYTE kCarriageReturn = 0x0D;

// How long the line may keep nothing of the upload before it ends.
constexpr ULONG kStallMs = 60000;

// The block being sent and what its background write reports.
struct Transmit {
  std::array<BYTE, kBlockSize> buffer;
  USHORT count;         // bytes in the block
  USHORT sent;          // of them, taken by the line so far
  USHORT writeResult;   // filled in by the write in flight
  USHORT bytesWritten;  // likewise
  ULONG keptAtMs;       // when the line last kept bytes of the upload (DosGetMsCount)
};

enum class BlockEnd { Sent, Aborted, Stalled, NotStarted };

// The semaphore calls fail only for a null semaphore, which these are not,
// so their results are not looked at; nor is StreamClose's, which fails
// only for a stream that is not open.
void WaitForWriteDone() { DosSemWait(&Sems.WriteDoneSem, SEM_INDEFINITE_WAIT); }

// Starts the background write of what the line has not yet taken of the
// block.  False when it could not be started: then no write is in flight.
bool StartWrite(Transmit* t) {
  t->writeResult = 0;
  t->bytesWritten = 0;
  DosSemSet(&Sems.WriteDoneSem);
  if (DosWriteAsync(ComHandle, &Sems.WriteDoneSem, t->buffer.data() + t->sent, static_cast<USHORT>(t->count - t->sent),
                    &t->writeResult, &t->bytesWritten) == 0) {
    return true;
  }
  // Not started, so nothing will ever clear the semaphore: clear it here.
  DosSemClear(&Sems.WriteDoneSem);
  return false;
}

// Whether the line has kept nothing of the upload for kStallMs.
bool Stalled(const Transmit& t) { return DosGetMsCount() - t.keptAtMs >= kStallMs; }

// Waits for the write in flight and sees the block through: while the line
// has taken only part of it, the rest is written again.  On return no write
// is in flight.  Bytes the write took count as kept unless its result says
// they may be lost with the port (ERROR_WRITE_FAULT); a time-out says no
// more than the count does.
BlockEnd CompleteBlock(Transmit* t) {
  for (;;) {
    WaitForWriteDone();
    t->sent = static_cast<USHORT>(t->sent + t->bytesWritten);
    if (t->bytesWritten > 0 && t->writeResult != ERROR_WRITE_FAULT) t->keptAtMs = DosGetMsCount();
    // A block that went out whole may still be one the line did not keep
    // (its last write ERROR_WRITE_FAULT): then the minute counts on.
    if (t->sent >= t->count) {
      return t->writeResult == ERROR_WRITE_FAULT && Stalled(*t) ? BlockEnd::Stalled : BlockEnd::Sent;
    }
    if (EscapePressed() != 0) return BlockEnd::Aborted;
    if (Stalled(*t)) return BlockEnd::Stalled;
    if (!StartWrite(t)) return BlockEnd::NotStarted;
  }
}

// The message and result of a block that could not be seen through.
USHORT BlockFailed(BlockEnd end) {
  switch (end) {
    case BlockEnd::Aborted:
      // What the line has not yet sent is dropped (no write is in flight); a
      // port that cannot drop it just sends it.
      (void)DosDevIOCtl(nullptr, nullptr, DEV_FLUSHOUTPUT, IOCTL_GENERAL, ComHandle);
      // The same words for a binary upload too: this has always been the
      // message of both modes, and users and their scripts wait for it.
      StdErrPrintf("\r\nText upload aborted.\r\n");
      break;
    case BlockEnd::Stalled: StdErrPrintf("\r\nUpload stopped: the line has taken nothing for a minute\r\n"); break;
    case BlockEnd::NotStarted:
    case BlockEnd::Sent:  // not passed here
      StdErrPrintf("\r\nPort write error: upload stopped\r\n");
      break;
  }
  return 1;
}

}  // namespace

USHORT UploadFile(char mode) {
  const StreamMode streamMode = mode == 'a' ? StreamMode::Text : StreamMode::Binary;
  std::array<char, kFileNameMax + 1> name{};
  std::array<BYTE, kBlockSize> readBuffer{};
  // Belongs to the write in flight from StartWrite until WriteDoneSem clears.
  Transmit transmit{};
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
  transmit.keptAtMs = DosGetMsCount();

  for (;;) {
    USHORT count = 0;
    const StreamResult read = StreamRead(&file, readBuffer.data(), kBlockSize, &count);
    if (read == StreamResult::End) {
      StreamClose(&file);
      const BlockEnd last = CompleteBlock(&transmit);
      return last == BlockEnd::Sent ? 0 : BlockFailed(last);
    }
    if (read == StreamResult::Waiting) {
      // A FIFO or device with nothing yet: the keyboard is looked at while
      // it waits.  The write in flight goes out before the return.
      if (EscapePressed() == 0) continue;
      WaitForWriteDone();
      StreamClose(&file);
      return BlockFailed(BlockEnd::Aborted);
    }
    if (read == StreamResult::Failed) {
      // The blocks read before the failure have been started; let the last
      // of them finish before saying so and returning.
      const BlockEnd last = CompleteBlock(&transmit);
      StreamClose(&file);
      if (last != BlockEnd::Sent) return BlockFailed(last);
      StdErrPrintf("\r\nFile read error: %s\r\n", name.data());
      return 1;
    }
    if (streamMode == StreamMode::Text) {
      std::replace(readBuffer.begin(), readBuffer.begin() + count, kLineFeed, kCarriageReturn);
    }

    const BlockEnd previous = CompleteBlock(&transmit);  // the transmit buffer is free again
    if (previous != BlockEnd::Sent) {
      StreamClose(&file);
      return BlockFailed(previous);
    }
    std::copy_n(readBuffer.begin(), count, transmit.buffer.begin());
    transmit.count = count;
    transmit.sent = 0;

    if (EscapePressed() != 0) {
      StreamClose(&file);
      return BlockFailed(BlockEnd::Aborted);
    }
    if (!StartWrite(&transmit)) {
      StreamClose(&file);
      return BlockFailed(BlockEnd::NotStarted);
    }
  }
}
