// SPDX-License-Identifier: MIT
// The platform layer: the services of the older system the program was
// written for, on POSIX.  Everything the program's code may call is
// included here; this page is the map of the layer.  It is the only code
// that touches the operating system.
//
// The layer is four rooms, each a folder, each calling only the rooms
// below it:  files -> serial_driver -> console -> base;  and a fifth beside
// them, port_survey -> serial_driver, which only veltrax-ports links.
//
//   files/          the handle services: DosOpen and its family on files
//                   and the port, background writes, the standard handles
//   serial_driver/  the COM driver: its packets, the termios gateway, the
//                   port record, the kinds of device behind one table of
//                   operations (terminals, device servers), a lost port's
//                   return
//   console/        keyboard (its pure key decoder, and the bytes typed,
//                   read with their arrival times by a thread of their
//                   own), screen, messages
//   base/           types, result codes, the handle table, whole writes
//                   and waits, sharing locks, semaphores, threads, the text
//                   reader, the console's mode and the ways out
//   port_survey/    veltrax-ports' look at a port without opening it: the
//                   device, who holds it, a network port's server
//
// Only this page is the program's to include: a room's headers refuse to
// compile anywhere but in the layer itself (and its own tests).
//
// Services (public header: contract)
//   base/os2types.h      scalar types, handles, RAM semaphore storage
//   base/errors.h        the result codes (0 is success) and ErrorName
//   base/exit_handlers.h  InstallExitHandlers: what every way out of the
//                        process does (called first of all)
//   files/standard_handles.h  DosGuardStandardHandles: descriptors 0, 1, 2
//                        kept from the port and files (called first)
//   files/files.h        DosOpen/DosRead/DosWrite/DosClose: files and the
//                        serial port; sharing modes (share_locks), FIFOs that
//                        never hold a writer, failed writes that count what
//                        went in
//   serial_driver/com_driver.h  DosDevIOCtl: the serial driver's category-1
//                        requests and the output flush, read modes,
//                        time-outs, a lost port's return; their packets and
//                        status bits in serial_driver/com_packets.h
//   files/async_write.h  background writes
//   console/keyboard.h   KbdSetStatus/KbdCharIn/KbdCharsIn/KbdStringIn/KbdFlushBuffer
//                        on the raw console; terminal reports passed on as
//                        they came
//   console/screen.h     VioWrtTTY; the driver's notice queue
//   console/messages.h   StdOutLine/StdOutPrintf/StdErrPrintf: unbuffered,
//                        CR LF for every LF on a terminal
//   base/semaphores.h    DosSemSet/Clear/Request/Wait
//   base/threads.h       DosCreateThread, DosSetPrty, DosSuspendThread,
//                        DosSleep, DosExit
//   base/text_stream.h   a file read in binary or text mode (the upload's
//                        reader)
//   port_survey/port_survey.h  SurveyPort/ListSerialPorts: which device a
//                        port name opens and why it would not open, the serial
//                        ports present; opens nothing (veltrax-ports, which
//                        alone links the room)
//
// The serial driver, bottom to top (each file calls only those above it in
// this list, never the other way).  The generic port calls its device
// through the device's kind, one table of operations (device_ops.h), and
// never asks which kind it holds:
//   com_packets      data: the driver's packets, request codes and flags
//   line_format      pure: the driver's packets <-> c_cflag, bit rates
//   termios_request  pure: a settings change as masks and bits, applied and
//                    checked against settings read back
//   device_ops       the table a kind of device fills, and what its
//                    operations report
//   device_names     pure: which device a port name opens (and the
//                    rfc2217:// form of a network port)
// the tty kind (ttyS, ttyUSB, ttyACM, pseudo-terminals):
//   serial_device    the device on a bare descriptor: set up, set and read
//                    back, modem lines, exclusive use, reopen; knows
//                    nothing of loss
//   terminal_read    a reading thread's own blocking description of the
//                    device: the wait and the read in one read()
//   tty_kind         its table: the output queue, a bounded drain, the
//                    output flush, the line-error counters
// the network kinds:
//   telnet_protocol  pure: telnet and the COM port option parsed and encoded
//   line_pace        pure: when the bytes written leave a device server's
//                    line at its rate
//   net_window       a peer that keeps its TCP window shut: the user
//                    time-out lifted meanwhile
//   net_stream       a device server's connection: its record, the port's
//                    telnet-coded reads and writes on the TCP socket, the
//                    wait for a settings answer
//   net_device       the port on a device server (rfc2217://): connect, the
//                    settings as the server's answers; and the connection
//                    core the stream kinds share
//   rfc2217_kind     its table
//   socket_kind      socket://HOST:PORT and unix:PATH: a stream with no line
//                    behind it, its table
// the generic port:
//   device_kinds     which kind opens a path itself
//   serial_port      the port record: settings in force, status, link
//                    word, the device's kind and state
//   line_errors      the line-error bit of the status query
//   port_return      the lost port's owner: DeclarePortLost, the
//                    placeholder, the reopen thread, the notices
//   port_settings    apply on the device, or store for the return
//   serial_io        reads and writes; what the port holds; the output flush
//   serial_open      SerialOpen/SerialOpenPath/SerialRelease for DosOpen
//                    and DosClose
//   com_driver       the requests
//   device_names     pure: which device a port name opens (and the
//                    rfc2217:// form of a network port)
// The port survey, bottom to top, on the driver's device_names,
// serial_device and net_device:
//   survey_record    data: the survey's record of one port
//   tty_sysfs        /proc/tty and /sys: terminal drivers, a UART behind a ttyS
//   stream_paths     pure: socket://, unix: and rfc2217:// paths, where they lead
//   stream_probe     a stream port's far end: connect, listen, close, send nothing
//   holder_use       whether a program that has a device open reads it now
//   port_holders     /proc/locks and /proc/PID/fd: who has a device open
//   port_check       one device path: what it is, access, holders
//   port_survey, port_listing   SurveyPort and ListSerialPorts
// In base, below everything: handles (the handle table), io (whole writes,
// waits), readable_wait (a thread's lasting wait set for the port's reads,
// which arms no timer per wait), thread_kick (a signal that ends one
// thread's blocking call, for give-way), share_locks (sharing modes as record locks), console_mode (which
// terminal the console is, its mode, the signals and the ways out),
// exit_release (the exclusive flags every way out clears), own_devices (the
// console and the port, which no file open may reach).
//
// The console is the user's terminal, not the standard streams: keyboard
// and screen are standard input and output when those are terminals, else
// the controlling terminal; messages stay on the standard streams.
//
// Rules of the whole layer, written once here:
//
// A thread may be suspended anywhere.  DosSuspendThread stops a thread where
// it stands, for good -- inside a platform call, holding whatever it held.
// So nothing another thread needs at the end may wait on a lock such a
// thread could hold: DosClose takes no lock (the handle table's slots are
// atomic); semaphores and the background writer's state are made once and
// never destroyed (a stopped thread may still be inside them); messages and
// the notice queue take no lock; SerialOpen waits only briefly for the
// port's settings lock and goes on without it; the few system calls that
// swap a port's descriptor run with every signal blocked, so a thread cannot
// be stopped inside them, and that swap is the only thing DosClose waits for
// (briefly).
//
// The port keeps its descriptor number.  The port's handle holds one
// descriptor number for as long as it is open.  When the device fails, a
// placeholder is dup3()ed onto that number; when the device is back, the new
// device is dup3()ed onto it.  So the handle table and every thread that has
// read the number go on with whatever the port is now, and nothing is ever
// closed under a thread that uses it.  A wait on the descriptor must not
// span a swap (poll keeps waiting on the file it started with, and a wait set
// watches it until it is closed; readable_wait starts a new set for each
// generation).
//
// The generation word.  SerialPort::link holds the port's state (closed,
// open, lost, being swapped) and a generation that grows with every device
// the port is attached to, in one atomic word.  A failure is reported
// against the generation it was seen under, so a failure seen on an earlier
// device can never declare the new one lost.
//
// Who writes to the screen.  The program's threads, through VioWrtTTY and
// the message functions, which write at once and unbuffered.  The platform
// itself never writes from inside a program's call: its notices (the port
// lost, the port back) go to the notice queue (screen.h) and are written by
// the platform's own reopen thread, holding no lock, and never into a line
// being typed (they wait until KbdStringIn has its line).
#pragma once

#define VELTRAX_PLATFORM_MAP
#include "platform/base/errors.h"
#include "platform/base/exit_handlers.h"
#include "platform/base/os2types.h"
#include "platform/base/semaphores.h"
#include "platform/base/text_stream.h"
#include "platform/base/threads.h"
#include "platform/console/keyboard.h"
#include "platform/console/messages.h"
#include "platform/console/screen.h"
#include "platform/files/async_write.h"
#include "platform/files/files.h"
#include "platform/files/standard_handles.h"
#include "platform/port_survey/port_survey.h"
#include "platform/serial_driver/com_driver.h"
#undef VELTRAX_PLATFORM_MAP
