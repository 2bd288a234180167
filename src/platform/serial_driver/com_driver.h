// SPDX-License-Identifier: MIT
// The serial port driver: category-1 device-control requests on a port
// handle opened by DosOpen, and the output flush of category 0Bh.
//
// The requests and their packets (com_packets.h, laid out byte for byte):
//   41h set bit rate         parameter: USHORT bits per second: 300, 1200,
//                            2400, 4800, 9600, 19200 and the other standard
//                            rates a 16-bit value can hold (50, 75, 110, 134,
//                            150, 200, 600, 1800, 38400, 57600); input and
//                            output speed alike
//   42h set line             parameter: LineCharacteristics (stop-bit code 1,
//                            one and a half, is refused)
//   46h set modem control    parameter: ModemControl; data: USHORT error word
//                            (0)
//   53h set control block    parameter: DeviceControlBlock
//   62h query line           data: LineQuery (the break byte is 1 while a
//                            break is being sent, else 0)
//   64h query COM status     data: 1 status byte (COM_STATUS_*)
//   73h query control block  data: the DeviceControlBlock exactly as last set
//                            with 53h; before that the driver's defaults:
//                            write and read time-out 100 (one second),
//                            handshake 01h, flow 40h, time-out flags 04h
//                            (wait-for-something), replacement characters 00h,
//                            XON 11h, XOFF 13h -- which is also what the port
//                            is put under when it is opened
//
// Read modes (DosRead on the port):
//   wait-for-something: returns as soon as at least one byte is there, with
//     up to the count asked for, or with 0 bytes when the read time-out
//     passes with nothing -- or, with nothing yet, as soon as another thread
//     asks for a semaphore the reader holds (semaphores.h);
//   normal: returns when the full count has arrived, or when the read
//     time-out passes with no new byte (the time-out restarts with every
//     byte that arrives);
//   no wait: returns what is there at once.
// Writes: every byte goes to the line; a write returns short only when the
// line took no byte for a whole write time-out.  A write from one thread
// goes through while another thread's read on the same handle is waiting.
//
// Results: a read returns 0 with its count, 0 bytes when the time-out
// passed with nothing; a write that ran out of time returns
// ERROR_SEM_TIMEOUT with the count that went out.
//
// When the device fails (EIO, hang-up) a read reports failure
// (ERROR_READ_FAULT) only after waiting out its time-out, and a write
// (ERROR_WRITE_FAULT) after its write time-out, so no caller spins; bytes
// that came before the failure are delivered first by a successful read.
// Once a device that came back was lost again soon after, a write returns
// ERROR_WRITE_FAULT too, with its count, until a device has lasted a while:
// what such a device takes may be lost with it.
//
// A lost port comes back by itself: the driver shows one line on the screen
// when the device fails, reopens the same path twice a second (exclusively,
// as DosOpen does), re-applies every setting in force, shows one line when
// it is back, and reads and writes go on with the new device.  While it is
// lost, valid set requests (41h, 42h, 46h, 53h) are stored, return 0 and are
// applied on its return; 62h and 73h answer from the stored settings; the
// device-error status bit stays set until the port is back.  The two lines
// are posted to the screen's notices (screen.h): they never land inside a
// line being typed.
//
// A port named rfc2217://HOST:PORT (VELTRAX_COMn) is a line on a serial
// device server, reached with telnet and the COM port option: the set
// requests become the server's commands and succeed only once it answers
// with the value asked (a server that answers otherwise, or not in time, or
// will not do the option, refuses them); 53h's time-outs and read mode stay
// in the driver; 62h and 73h report what the server answered.  Losing the
// connection is losing the port, and a new connection, with every setting
// sent and answered again, its return (net_device.h).
//
// One request of category 0Bh (general device control) is served too:
//   02h flush output         no packets: what was written to the port and
//                            has not yet left for the line is discarded
//                            (the device's output queue; on a device
//                            server, its transmit buffer where the
//                            connection can ask for that).  0 when it was
//                            discarded or the port is lost (nothing is
//                            queued then); nonzero when the device cannot
//                            discard, and what is queued still goes out.
//                            Writes started by DosWriteAsync and not yet
//                            finished are not touched: wait for them first.
//
// A set request that changes nothing in force (a 53h that moves only the
// time-outs, a bit rate already set) makes no system call.
//
// Every request returns 0 on success.  A request the driver does not know,
// another category, or any request on a handle that is not a serial port
// returns nonzero.  A set request the device did not take in full (it reads
// back different settings) returns nonzero, and the device is left with the
// settings it had before the request.
//
// The packets, request codes, control block flags and status bits are
// com_packets.h's; this is the dispatcher.
#pragma once
#if !defined(VELTRAX_PLATFORM_INTERNAL) && !defined(VELTRAX_PLATFORM_MAP)
#error "the program includes the platform through its map, platform/platform.h"
#endif

#include "platform/base/os2types.h"
#include "platform/serial_driver/com_packets.h"

// Sends one request.  pData is the data packet, pParms the parameter packet
// (either may be null where the request has none), then the function, the
// category and the port handle.
USHORT DosDevIOCtl(PVOID pData, PVOID pParms, USHORT usFunction, USHORT usCategory, HFILE hDevice);
