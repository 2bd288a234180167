// XModem receive, checksum form: 128-byte blocks framed by SOH, the block
// number, its complement and an 8-bit arithmetic checksum.  The receiver
// starts the transfer with NAK and paces it with ACK and NAK.
//
// For the length of the transfer the port runs under a control block of its
// own (short time-outs, normal read mode, so that one read takes a whole
// block) and the line format 8N1; once the file is open every way out puts
// the port's earlier control block and line characteristics back.

#include "transfer/xmodem_receive.h"

#include <array>

#include "serial/com_packets.h"
#include "terminal/console_input.h"
#include "terminal/shared_state.h"

namespace {

constexpr BYTE SOH = 0x01;
constexpr BYTE EOT = 0x04;
constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;
constexpr BYTE CAN = 0x18;
constexpr BYTE BS = 0x08;

// Three CAN, then three BS: one write, so the sender sees it as a whole.
constexpr std::array<BYTE, 6> AbortSequence{CAN, CAN, CAN, BS, BS, BS};

// Read time-outs of the transfer control block, in hundredths of a second.
constexpr USHORT DrainTimeout = 10;
constexpr USHORT HeaderTimeout = 1000;
constexpr USHORT BlockTimeout = 100;

constexpr USHORT TransferWriteTimeout = 10;
constexpr BYTE TransferHandshake = 0x01;  // DTR on, no output handshaking
constexpr BYTE TransferFlow = 0x40;       // RTS on, no XON/XOFF, no replacement

// The block buffer: block number, complement, 128 data bytes, checksum.
constexpr USHORT BlockSize = 131;
constexpr USHORT DataSize = 128;
constexpr USHORT NumberOffset = 0;
constexpr USHORT ComplementOffset = 1;
constexpr USHORT DataOffset = 2;
constexpr USHORT ChecksumOffset = 130;

constexpr USHORT MaxErrors = 8;

// DosOpen: create when new, replace (truncate) when it exists; read-write,
// deny others write.
constexpr USHORT ReceiveOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr USHORT ReceiveOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE;
static_assert(ReceiveOpenFlags == 0x12);
static_assert(ReceiveOpenMode == 0x22);

using BlockBuffer = std::array<BYTE, BlockSize>;

// The results of the control-byte writes are deliberately not looked at: a
// byte that failed to go out is not sent again, and the protocol's own
// time-outs recover from it.
void SendByte(BYTE b) {
  USHORT written = 0;
  (void)DosWrite(ComHandle, &b, 1, &written);
}

void SendAbort() {
  USHORT written = 0;
  (void)DosWrite(ComHandle, AbortSequence.data(), static_cast<USHORT>(AbortSequence.size()),
                 &written);
}

// Sends the whole transfer control block again with a new read time-out.
// The result is ignored: a set made before the end that failed leaves the
// previous time-out, which the protocol survives.
void SetReadTimeout(DeviceControlBlock* dcb, USHORT timeout) {
  dcb->usReadTimeout = timeout;
  (void)DosDevIOCtl(nullptr, dcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);
}

// Port reads are judged by their count alone; the result code is ignored.
USHORT ReadPort(BYTE* buffer, USHORT count) {
  USHORT got = 0;
  (void)DosRead(ComHandle, buffer, count, &got);
  return got;
}

// Reads whole blocks' worth with the current (short) time-out until a read
// comes back with anything but a full buffer; the bytes are dropped.
void DrainReads(BlockBuffer* block) {
  while (ReadPort(block->data(), BlockSize) == BlockSize) {
  }
}

void Drain(DeviceControlBlock* dcb, BlockBuffer* block) {
  SetReadTimeout(dcb, DrainTimeout);
  DrainReads(block);
}

BYTE DataChecksum(const BlockBuffer& block) {
  unsigned sum = 0;
  for (USHORT i = 0; i < DataSize; ++i) sum += block[DataOffset + i];
  return static_cast<BYTE>(sum);
}

}  // namespace

USHORT XModemReceive(const char* fileName) {
  HFILE file = 0;
  USHORT action = 0;
  if (DosOpen(fileName, &file, &action, 0, 0, ReceiveOpenFlags, ReceiveOpenMode, 0) != 0) {
    StdOutPrintf("\r\n\nError Opening file: %s\r\n", fileName);
    return 1;
  }

  // Save the port's settings.  The query results are ignored: the packets
  // are sent back as they stand at the end, and only that restore is judged.
  DeviceControlBlock savedDcb{};
  LineQuery savedLine{};
  (void)DosDevIOCtl(&savedDcb, nullptr, ASYNC_GETDCBINFO, IOCTL_ASYNC, ComHandle);
  (void)DosDevIOCtl(&savedLine, nullptr, ASYNC_GETLINECTRL, IOCTL_ASYNC, ComHandle);

  DeviceControlBlock dcb{};
  dcb.usWriteTimeout = TransferWriteTimeout;
  dcb.usReadTimeout = DrainTimeout;
  dcb.fbCtlHndShake = TransferHandshake;
  dcb.fbFlowReplace = TransferFlow;
  dcb.fbTimeout = DCB_READ_MODE_NORMAL;
  dcb.bErrorReplacementChar = savedDcb.bErrorReplacementChar;
  dcb.bBreakReplacementChar = savedDcb.bBreakReplacementChar;
  dcb.bXONChar = savedDcb.bXONChar;
  dcb.bXOFFChar = savedDcb.bXOFFChar;
  // Sets before the end are not judged (see SetReadTimeout).
  (void)DosDevIOCtl(nullptr, &dcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);

  LineCharacteristics transferLine{8, 0, 0};
  (void)DosDevIOCtl(nullptr, &transferLine, ASYNC_SETLINECTRL, IOCTL_ASYNC, ComHandle);

  BlockBuffer block{};
  DrainReads(&block);  // under the read time-out just set
  SetReadTimeout(&dcb, HeaderTimeout);
  StdOutPrintf("\r\n");

  BYTE expected = 1;
  USHORT errors = 0;
  ULONG bytesReceived = 0;
  USHORT result = 0;

  SendByte(NAK);
  // Set while header bytes are being passed over, until the sender is next
  // answered.  An EOT among them may be a data byte of a block whose SOH was
  // damaged on the line; taking it for the end of the file would report a
  // cut-short file as received.  Such an EOT is answered with NAK, as a
  // damaged block is: a real EOT is then sent again, a block is sent again.
  bool passingOver = false;

  for (;;) {
    if (EscapePressed() != 0) {
      StdOutPrintf("\rXModem download aborted.             \r\n");
      SendAbort();
      result = 1;
      break;
    }
    SetReadTimeout(&dcb, HeaderTimeout);
    if (errors == MaxErrors) {
      StdOutPrintf("\rError: timed out or too many errors  \r\n");
      SendAbort();
      result = 1;
      break;
    }

    BYTE header = 0;
    if (ReadPort(&header, 1) == 0) {
      SendByte(NAK);
      ++errors;
      passingOver = false;
      continue;
    }
    if (header == EOT && passingOver) {
      Drain(&dcb, &block);
      SendByte(NAK);
      ++errors;
      passingOver = false;
      continue;
    }
    if (header == EOT) {
      StdOutPrintf("\r\nReceived EOT\r\n");
      Drain(&dcb, &block);
      SendByte(ACK);
      result = 0;
      break;
    }
    if (header == CAN) {
      StdOutPrintf("\rReceived CAN                         \r\n");
      Drain(&dcb, &block);
      result = 1;
      break;
    }
    if (header != SOH) {  // line noise between blocks: passed over
      passingOver = true;
      continue;
    }
    passingOver = false;  // every block is answered

    SetReadTimeout(&dcb, BlockTimeout);
    const USHORT got = ReadPort(block.data(), BlockSize);
    const BYTE number = block[NumberOffset];
    const BYTE complement = block[ComplementOffset];

    if (got < BlockSize || complement != static_cast<BYTE>(255 - number)) {
      StdOutPrintf("\rPacket Error: bytes %i, packet %x, xpacket %x\r\n", static_cast<int>(got),
                   static_cast<unsigned>(number), static_cast<unsigned>(complement));
      Drain(&dcb, &block);
      SendByte(NAK);
      SetReadTimeout(&dcb, HeaderTimeout);
      ++errors;
      continue;
    }

    const BYTE sum = DataChecksum(block);
    if (sum != block[ChecksumOffset]) {
      StdOutPrintf("\rChecksum error: received %x, computed %x\r\n",
                   static_cast<unsigned>(block[ChecksumOffset]), static_cast<unsigned>(sum));
      Drain(&dcb, &block);
      SendByte(NAK);
      SetReadTimeout(&dcb, HeaderTimeout);
      ++errors;
      continue;
    }

    if (number != expected) {
      if (number == static_cast<BYTE>(expected - 1)) {
        // The sender missed our ACK and sent the previous block again.
        StdOutPrintf("\rBytes received: %lu\r", static_cast<unsigned long>(bytesReceived));
        SendByte(ACK);
        errors = 0;
        continue;
      }
      StdOutPrintf("\rSequence failure: expected %u, received %u\r\n",
                   static_cast<unsigned>(expected), static_cast<unsigned>(number));
      Drain(&dcb, &block);
      SendAbort();
      result = 1;
      break;
    }

    bytesReceived += DataSize;
    StdOutPrintf("\rBytes received: %lu\r", static_cast<unsigned long>(bytesReceived));
    // The ACK goes out before the write so that the sender can start on the
    // next block while the file is written.
    SendByte(ACK);
    USHORT written = 0;
    const USHORT rc = DosWrite(file, block.data() + DataOffset, DataSize, &written);
    if (rc != 0 || written < DataSize) {
      StdOutPrintf("\r\nFile write error: %u, %u bytes written\r\n", static_cast<unsigned>(rc),
                   static_cast<unsigned>(written));
      Drain(&dcb, &block);
      SendAbort();
      result = 1;
      break;
    }
    expected = static_cast<BYTE>(expected + 1);
    errors = 0;
  }

  // The file keeps every block written so far, also after a failure.  A
  // close failure would change nothing for the caller: ignored.
  (void)DosClose(file);
  if (result == 0) StdOutPrintf("\r%s received successfully.           \r\n", fileName);

  USHORT rc = DosDevIOCtl(nullptr, &savedDcb, ASYNC_SETDCBINFO, IOCTL_ASYNC, ComHandle);
  if (rc != 0) StdOutPrintf("\r\nDevIOCtl 53h Error: %x\r\n", static_cast<unsigned>(rc));
  rc = DosDevIOCtl(nullptr, &savedLine.line, ASYNC_SETLINECTRL, IOCTL_ASYNC, ComHandle);
  if (rc != 0) StdOutPrintf("\r\nDevIOCtl 42h Error: %x\r\n", static_cast<unsigned>(rc));
  return result;
}
