// SPDX-License-Identifier: MIT
// XModem receive, checksum form: 128-byte blocks framed by SOH, the block
// number, its complement and an 8-bit arithmetic checksum.  The receiver
// starts the transfer with NAK and paces it with ACK and NAK.
//
// For the length of the transfer the port runs under a control block of its
// own (short time-outs, wait-for-something read mode) and the line format
// 8N1; once the file is open every way out puts the port's earlier control
// block and line characteristics back.
//
// Every wait of the receive ends in bounded time and looks at the keyboard
// while it lasts.  The driver's normal read mode would hold a read until its
// full count had come or the line had been quiet for a whole time-out,
// restarted by every byte: a sender trickling a byte now and then could keep
// one read, and so the receive, deaf to Esc for as long as it liked.  So the
// reads take what is there as soon as anything is (wait-for-something), and
// the receive keeps the quiet times itself (ReadLine).

#include "transfer/xmodem_receive.h"

#include <algorithm>
#include <array>

#include "shared/console_input.h"
#include "shared/shared_state.h"

namespace {

constexpr BYTE SOH = 0x01;
constexpr BYTE EOT = 0x04;
constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;
constexpr BYTE CAN = 0x18;
constexpr BYTE BS = 0x08;

// Three CAN, then three BS: one write, so the sender sees it as a whole.
constexpr std::array<BYTE, 6> kAbortSequence{CAN, CAN, CAN, BS, BS, BS};

// How long the line may stay quiet, in milliseconds: before a header byte
// comes, between the bytes of a block, and before a drain ends.
constexpr ULONG kHeaderWaitMs = 10000;
constexpr ULONG kBlockQuietMs = 1000;
constexpr ULONG kDrainQuietMs = 100;
// A drain ends after this in all, however long the remote goes on sending
// (about 2,000 bytes at 9600 bit/s): what is still coming is then taken as
// header bytes, and passed over.
constexpr ULONG kDrainLimitMs = 2000;
// How often a wait looks at the keyboard for Esc.
constexpr ULONG kEscLookMs = 200;

// The read time-out the control block starts with, in hundredths of a second.
constexpr USHORT kStartReadTimeout = 10;

constexpr USHORT kTransferWriteTimeout = 10;
constexpr BYTE kTransferHandshake = 0x01;  // DTR on, no output handshaking
constexpr BYTE kTransferFlow = 0x40;       // RTS on, no XON/XOFF, no replacement

// The block buffer: block number, complement, 128 data bytes, checksum.
constexpr USHORT kBlockSize = 131;
constexpr USHORT kDataSize = 128;
constexpr USHORT kNumberOffset = 0;
constexpr USHORT kComplementOffset = 1;
constexpr USHORT kDataOffset = 2;
constexpr USHORT kChecksumOffset = 130;

constexpr USHORT kMaxErrors = 8;

// DosOpen: create when new, replace (truncate) when it exists; read-write,
// deny others write.
constexpr USHORT kReceiveOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr USHORT kReceiveOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE;
static_assert(kReceiveOpenFlags == 0x12);
static_assert(kReceiveOpenMode == 0x22);

using BlockBuffer = std::array<BYTE, kBlockSize>;

// The results of the control-byte writes are deliberately not looked at: a
// byte that failed to go out is not sent again, and the protocol's own
// time-outs recover from it.
void SendByte(BYTE b) {
  USHORT written = 0;
  (void)DosWrite(ComHandle, &b, 1, &written);
}

void SendAbort() {
  USHORT written = 0;
  (void)DosWrite(ComHandle, kAbortSequence.data(), static_cast<USHORT>(kAbortSequence.size()), &written);
}

// Port reads are judged by their count alone; the result code is ignored.
USHORT ReadPort(BYTE* buffer, USHORT count) {
  USHORT got = 0;
  (void)DosRead(ComHandle, buffer, count, &got);
  return got;
}

BYTE DataChecksum(const BlockBuffer& block) {
  unsigned sum = 0;
  for (USHORT i = 0; i < kDataSize; ++i) sum += block[kDataOffset + i];
  return static_cast<BYTE>(sum);
}

// Everything one transfer keeps, from the open to the restore.
struct Transfer {
  HFILE file;
  DeviceControlBlock savedDcb;  // the port's settings before the transfer
  LineQuery savedLine;
  DeviceControlBlock dcb;  // the transfer's own, changed only in its read time-out
  BlockBuffer block;       // every drain reads into it as well
  bool escape;             // Esc was seen during a wait
  ULONG lastLook;          // when a wait last looked at the keyboard (DosGetMsCount)
  BYTE expected;
  USHORT errors;
  ULONG bytesReceived;
  // Set while header bytes are being passed over, until the sender is next
  // answered.  An EOT among them may be a data byte of a block whose SOH was
  // damaged on the line; taking it for the end of the file would report a
  // cut-short file as received.  Such an EOT is answered with NAK, as a
  // damaged block is: a real EOT is then sent again, a block is sent again.
  bool passingOver;
};

// What a pass of the receive loop leaves: go on with the next pass, or end
// with result 0 or 1.
enum class Pass { Next, Received, Failed };

// Sends the whole transfer control block again when the read time-out
// changes.  The result is ignored: a set made before the end that failed
// leaves the previous time-out, which the waits survive (they keep their
// own time).
void SetReadTimeout(Transfer* t, USHORT timeoutCs) {
  if (t->dcb.usReadTimeout == timeoutCs) return;
  t->dcb.usReadTimeout = timeoutCs;
  (void)DosDevIOCtl(nullptr, &t->dcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);
}

// Reads up to count bytes into buffer: until all have come, or none has come
// for quietMs (the wait starts again with every byte), or limitMs have
// passed in all (0: no limit).  It looks at the keyboard every kEscLookMs,
// counted across calls (a drain of an endless stream makes many short
// ones); Esc ends it at once, and t->escape tells so.
USHORT ReadLine(Transfer* t, BYTE* buffer, USHORT count, ULONG quietMs, ULONG limitMs) {
  const ULONG start = DosGetMsCount();
  ULONG now = start;  // read again after every read, which it also times
  ULONG lastByte = start;
  ULONG& lastLook = t->lastLook;
  USHORT got = 0;
  while (got < count && !t->escape) {
    if (now - lastLook >= kEscLookMs) {
      lastLook = now;
      t->escape = EscapePressed() != 0;
      if (t->escape) break;
    }
    const ULONG quiet = now - lastByte;
    const ULONG spent = now - start;
    if (quiet >= quietMs || (limitMs != 0 && spent >= limitMs)) break;
    ULONG wait = std::min(quietMs - quiet, kEscLookMs - (now - lastLook));
    if (limitMs != 0) wait = std::min(wait, limitMs - spent);
    SetReadTimeout(t, static_cast<USHORT>((wait + 9) / 10));  // at most kEscLookMs: fits
    const USHORT n = ReadPort(buffer + got, static_cast<USHORT>(count - got));
    now = DosGetMsCount();
    if (n > 0) {
      got = static_cast<USHORT>(got + n);
      lastByte = now;
    }
  }
  return got;
}

// Reads and drops what the line brings until it has been quiet for
// kDrainQuietMs, for kDrainLimitMs at most, or until Esc.
void Drain(Transfer* t) {
  const ULONG start = DosGetMsCount();
  for (;;) {
    const ULONG spent = DosGetMsCount() - start;
    if (spent >= kDrainLimitMs) return;
    if (ReadLine(t, t->block.data(), kBlockSize, kDrainQuietMs, kDrainLimitMs - spent) < kBlockSize) return;
  }
}

// Saves the port's settings and puts it under the transfer's own: short
// time-outs, wait-for-something read mode, 8N1.  The query results are ignored: the
// packets are sent back as they stand at the end, and only that restore is
// judged.  Sets before the end are not judged either (see SetReadTimeout).
void PreparePort(Transfer* t) {
  (void)DosDevIOCtl(&t->savedDcb, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, ComHandle);
  (void)DosDevIOCtl(&t->savedLine, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, ComHandle);

  DeviceControlBlock& dcb = t->dcb;
  dcb.usWriteTimeout = kTransferWriteTimeout;
  dcb.usReadTimeout = kStartReadTimeout;
  dcb.fbCtlHndShake = kTransferHandshake;
  dcb.fbFlowReplace = kTransferFlow;
  dcb.fbTimeout = DCB_READ_MODE_WAIT_FOR_SOMETHING;
  dcb.bErrorReplacementChar = t->savedDcb.bErrorReplacementChar;
  dcb.bBreakReplacementChar = t->savedDcb.bBreakReplacementChar;
  dcb.bXONChar = t->savedDcb.bXONChar;
  dcb.bXOFFChar = t->savedDcb.bXOFFChar;
  (void)DosDevIOCtl(nullptr, &dcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);

  LineCharacteristics transferLine{8, PARITY_NONE, STOP_BITS_ONE};
  (void)DosDevIOCtl(nullptr, &transferLine, ASYNC_SETLINECTRL, IOCTL_ASYNC, ComHandle);

  Drain(t);
}

// Esc: the sender is told with the abort sequence.
Pass Aborted() {
  StdOutPrintf("\rXModem download aborted.             \r\n");
  SendAbort();
  return Pass::Failed;
}

// No header byte within the header time-out: ask again.
Pass OnSilence(Transfer* t) {
  SendByte(NAK);
  ++t->errors;
  t->passingOver = false;
  return Pass::Next;
}

// A byte between blocks that starts nothing: passed over, not answered.
Pass OnNoise(Transfer* t) {
  t->passingOver = true;
  return Pass::Next;
}

// The sender's end of the file: acknowledged.  An Esc during the drain
// before the answer ends the receive as everywhere else, with the abort
// sequence for the sender; the file keeps every block.
Pass OnEot(Transfer* t) {
  StdOutPrintf("\r\nReceived EOT\r\n");
  Drain(t);
  if (t->escape) return Aborted();
  SendByte(ACK);
  return Pass::Received;
}

// An EOT among bytes passed over: perhaps a data byte after a damaged SOH
// (see Transfer), so answered as a damaged block is.
Pass OnEotAmongNoise(Transfer* t) {
  Drain(t);
  if (t->escape) return Aborted();
  SendByte(NAK);
  ++t->errors;
  t->passingOver = false;
  return Pass::Next;
}

// The sender cancels: nothing is sent back.
Pass OnCan(Transfer* t) {
  StdOutPrintf("\rReceived CAN                         \r\n");
  Drain(t);
  return Pass::Failed;
}

// A block that failed the packet or the checksum test: asked for again.
Pass RefuseBlock(Transfer* t) {
  Drain(t);
  if (t->escape) return Aborted();
  SendByte(NAK);
  ++t->errors;
  return Pass::Next;
}

// The block the sender sent before, again: it missed our ACK.
Pass AcceptRepeat(Transfer* t) {
  StdOutPrintf("\rBytes received: %lu\r", static_cast<unsigned long>(t->bytesReceived));
  SendByte(ACK);
  t->errors = 0;
  return Pass::Next;
}

// The block expected: acknowledged, then written.  The ACK goes out before
// the write so that the sender can start on the next block meanwhile.
Pass AcceptNew(Transfer* t) {
  t->bytesReceived += kDataSize;
  StdOutPrintf("\rBytes received: %lu\r", static_cast<unsigned long>(t->bytesReceived));
  SendByte(ACK);
  USHORT written = 0;
  const USHORT rc = DosWrite(t->file, t->block.data() + kDataOffset, kDataSize, &written);
  if (rc != 0 || written < kDataSize) {
    StdOutPrintf("\r\nFile write error: %u, %u bytes written\r\n", static_cast<unsigned>(rc),
                 static_cast<unsigned>(written));
    Drain(t);
    SendAbort();
    return Pass::Failed;
  }
  t->expected = static_cast<BYTE>(t->expected + 1);
  t->errors = 0;
  return Pass::Next;
}

// SOH: the 131 bytes that follow, tested in turn: packet, checksum, sequence.
Pass OnBlock(Transfer* t) {
  t->passingOver = false;  // every block is answered
  const USHORT got = ReadLine(t, t->block.data(), kBlockSize, kBlockQuietMs, 0);
  if (t->escape) return Aborted();
  const BYTE number = t->block[kNumberOffset];
  const BYTE complement = t->block[kComplementOffset];

  if (got < kBlockSize || complement != static_cast<BYTE>(255 - number)) {
    StdOutPrintf("\rPacket Error: bytes %i, packet %x, xpacket %x\r\n", static_cast<int>(got),
                 static_cast<unsigned>(number), static_cast<unsigned>(complement));
    return RefuseBlock(t);
  }
  const BYTE sum = DataChecksum(t->block);
  if (sum != t->block[kChecksumOffset]) {
    StdOutPrintf("\rChecksum error: received %x, computed %x\r\n", static_cast<unsigned>(t->block[kChecksumOffset]),
                 static_cast<unsigned>(sum));
    return RefuseBlock(t);
  }
  if (number == t->expected) return AcceptNew(t);
  if (number == static_cast<BYTE>(t->expected - 1)) return AcceptRepeat(t);
  StdOutPrintf("\rSequence failure: expected %u, received %u\r\n", static_cast<unsigned>(t->expected),
               static_cast<unsigned>(number));
  Drain(t);
  SendAbort();
  return Pass::Failed;
}

// One pass: Esc, the error limit, then one header byte and what it starts.
Pass ReceivePass(Transfer* t) {
  if (t->escape || EscapePressed() != 0) return Aborted();
  if (t->errors == kMaxErrors) {
    StdOutPrintf("\rError: timed out or too many errors  \r\n");
    SendAbort();
    return Pass::Failed;
  }
  BYTE header = 0;
  const USHORT got = ReadLine(t, &header, 1, kHeaderWaitMs, 0);
  if (t->escape) return Aborted();
  if (got == 0) return OnSilence(t);
  switch (header) {
    case EOT: return t->passingOver ? OnEotAmongNoise(t) : OnEot(t);
    case CAN: return OnCan(t);
    case SOH: return OnBlock(t);
    default: return OnNoise(t);
  }
}

// Starts the exchange and runs passes until one ends it; returns the result.
USHORT ReceiveFile(Transfer* t) {
  StdOutPrintf("\r\n");
  t->expected = 1;
  t->errors = 0;
  t->bytesReceived = 0;
  t->passingOver = false;
  if (t->escape) {  // Esc during the opening drain
    (void)Aborted();  // always Pass::Failed
    return 1;
  }
  SendByte(NAK);
  for (;;) {
    switch (ReceivePass(t)) {
      case Pass::Next: continue;
      case Pass::Received: return 0;
      case Pass::Failed: return 1;
    }
  }
}

// Closes the file and gives the port its settings back; the way out of
// every transfer whose file was opened.  The file keeps every block written
// so far, also after a failure; a close failure would change nothing for
// the caller: ignored.
USHORT EndTransfer(Transfer* t, const char* fileName, USHORT result) {
  (void)DosClose(t->file);
  if (result == 0) StdOutPrintf("\r%s received successfully.           \r\n", fileName);
  USHORT rc = DosDevIOCtl(nullptr, &t->savedDcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);
  if (rc != 0) StdOutPrintf("\r\nDevIOCtl 53h Error: %x\r\n", static_cast<unsigned>(rc));
  rc = DosDevIOCtl(nullptr, &t->savedLine.line, ASYNC_SETLINECTRL, IOCTL_ASYNC, ComHandle);
  if (rc != 0) StdOutPrintf("\r\nDevIOCtl 42h Error: %x\r\n", static_cast<unsigned>(rc));
  return result;
}

}  // namespace

USHORT XModemReceive(const char* fileName) {
  Transfer t{};
  USHORT action = 0;
  if (DosOpen(fileName, &t.file, &action, 0, 0, kReceiveOpenFlags, kReceiveOpenMode, 0) != 0) {
    StdOutPrintf("\r\n\nError Opening file: %s\r\n", fileName);
    return 1;
  }
  PreparePort(&t);
  return EndTransfer(&t, fileName, ReceiveFile(&t));
}
