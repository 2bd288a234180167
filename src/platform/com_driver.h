// The serial port driver: category-1 device-control requests on a port
// handle opened by DosOpen.
//
// Packets are passed as raw bytes, laid out thus:
//   41h set bit rate         parameter: USHORT bits per second (300..19200,
//                            and the other standard rates up to 230400)
//   42h set line             parameter: 3 bytes data bits (5-8), parity
//                            (0 none, 1 odd, 2 even, 3 mark, 4 space), stop
//                            bits (0 one, 2 two; 1, one and a half, refused)
//   46h set modem control    parameter: 2 bytes on mask, off mask (bit 0
//                            DTR, bit 1 RTS); data: USHORT error word (0)
//   53h set control block    parameter: 11-byte device control block:
//                            USHORT write time-out, USHORT read time-out
//                            (hundredths of a second), handshake flags, flow
//                            flags, time-out flags, error replacement, break
//                            replacement, XON and XOFF characters
//   62h query line           data: 3 line bytes as for 42h, then a break
//                            byte (1 while a break is being sent, else 0)
//   64h query COM status     data: 1 status byte (COM_STATUS_* below)
//   73h query control block  data: the 11-byte control block exactly as last
//                            set with 53h (the driver defaults before that)
//
// Control block flags the driver acts on:
//   handshake bits 0-1: DTR mode (01 on; 00 off); bit 3 CTS output
//     handshaking (hardware flow control on when set, off when clear);
//   flow bit 0 XON/XOFF on output, bit 1 XON/XOFF on input; bits 6-7 RTS
//     mode (01 on; 00 off);
//   time-out bits 1-2 read mode: 01 normal, 10 wait-for-something,
//     11 no wait.
// Other bits are stored and reported back but change nothing on Linux.
//
// Read modes (DosRead on the port):
//   wait-for-something: returns as soon as at least one byte is there, with
//     up to the count asked for, or with 0 bytes when the read time-out
//     passes with nothing;
//   normal: returns when the full count has arrived, or when the read
//     time-out passes with no new byte (the time-out restarts with every
//     byte that arrives);
//   no wait: returns what is there at once.
// Writes: every byte goes to the line; a write returns short only when the
// line took no byte for a whole write time-out.  A write from one thread
// goes through while another thread's read on the same handle is waiting.
//
// When the device fails (EIO, hang-up) a read reports failure only after
// waiting out its time-out, and a write after its write time-out, so no
// caller spins.
//
// Every request returns 0 on success.  A request the driver does not know,
// another category, or any request on a handle that is not a serial port
// returns nonzero.  A set request the device did not take in full (it reads
// back different settings) returns nonzero, and the device is left with the
// settings it had before the request.
#pragma once

#include "platform/os2types.h"

inline constexpr USHORT IOCTL_ASYNC = 1;

inline constexpr USHORT ASYNC_SETBAUDRATE = 0x41;
inline constexpr USHORT ASYNC_SETLINECTRL = 0x42;
inline constexpr USHORT ASYNC_SETMODEMCTRL = 0x46;
inline constexpr USHORT ASYNC_SETDCBINFO = 0x53;
inline constexpr USHORT ASYNC_GETLINECTRL = 0x62;
inline constexpr USHORT ASYNC_GETCOMMSTATUS = 0x64;
inline constexpr USHORT ASYNC_GETDCBINFO = 0x73;

// Bits of the 64h status byte.
inline constexpr BYTE COM_STATUS_WRITE_TIMEOUT = 0x01;  // the last write ran out of time with bytes unsent
inline constexpr BYTE COM_STATUS_DEVICE_ERROR = 0x02;   // the device failed (unplugged, hung up, I/O error)

// Sends one request.  pData is the data packet, pParms the parameter packet
// (either may be null where the request has none), then the function, the
// category and the port handle.
USHORT DosDevIOCtl(PVOID pData, PVOID pParms, USHORT usFunction, USHORT usCategory, HFILE hDevice);
