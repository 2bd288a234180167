// SPDX-License-Identifier: MIT
// Veltrax: a character-mode serial terminal.
//
// Start-up opens and configures the port, opens the capture file, starts the
// receive and keyboard threads and waits for a confirmed Alt-X; shutdown
// stops both threads, closes the port and the capture file and ends the
// process.
#include <cstdlib>

#include "platform/platform.h"
#include "serial/port_config.h"
#include "shared/shared_state.h"
#include "startup/port_specification.h"
#include "terminal/receive_thread.h"
#include "terminal/transmit_thread.h"

namespace {

constexpr const char kBanner1[] = "Veltrax version 1.4";
constexpr const char kBanner2[] = "Copyright (C) 2026-2027 The Veltrax authors. Free software under the MIT License.";
constexpr const char kUsage[] =
    "\nVeltrax - usage is:\r\n\n"
    "\tVeltrax COMx:baudrate,parity,databits,stopbits\n"
    "\twhere:\n"
    "\t\t COMx     = COM1, COM2, or COM3\n"
    "\t\t baudrate = 300,1200,2400,4800,9600, or 19200\n"
    "\t\t parity   = N,O,E,M, or S\n"
    "\t\t databits = 5,6,7, or 8\n"
    "\t\t stopbits = 1 or 2\r\n";
constexpr std::size_t kStackSize = 2048;

struct Threads {
  TID receive;
  TID transmit;
};

// The console in raw mode before anything else: keys typed at once are
// not echoed by the terminal, and bytes that arrive as soon as the receive
// thread runs reach the screen unchanged.
void TakeConsole() {
  KBDINFO mode{sizeof(KBDINFO), KEYBOARD_ECHO_OFF | KEYBOARD_BINARY_MODE, 0, 0, 0};
  KbdSetStatus(&mode, 0);  // result ignored: a console that refuses has said so, keys stay line-buffered
}

void WriteBanner() {
  StdOutLine(kBanner1);
  StdOutLine(kBanner2);
}

PortSpec ParseArgumentsOrExit(int argc, char** argv) {
  PortSpec portSpec{};
  if (argc != 2 && argc != 3) {
    StdOutLine(kUsage);
    std::exit(1);
  }
  if (ParsePortSpec(argv[1], portSpec.deviceName, &portSpec.bitRate, &portSpec.parity, &portSpec.dataBits,
                    &portSpec.stopBits) != 0) {
    StdOutLine(kUsage);
    std::exit(1);
  }
  return portSpec;
}

void OpenPortOrExit(const PortSpec& portSpec) {
  USHORT action = 0;
  if (DosOpen(portSpec.deviceName, &ComHandle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE, 0) != 0) {
    StdErrPrintf("\nError opening port");
    std::exit(1);
  }
}

void ConfigurePortOrExit(const PortSpec& portSpec) {
  if (ConfigurePort(portSpec.bitRate, static_cast<USHORT>(portSpec.parity), portSpec.dataBits, portSpec.stopBits) !=
      0) {
    StdErrPrintf("\nPort setup error");
    std::exit(1);
  }
}

void OpenCaptureOrExit(int argc, char** argv) {
  CaptureFlag = 0;
  if (argc != 3) return;
  USHORT action = 0;
  if (DosOpen(argv[2], &CaptureHandle, &action, 0, 0, OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, 0) != 0) {
    StdErrPrintf("\nErr: %s\n", argv[2]);
    std::exit(1);
  }
  CaptureFlag = 1;
}

Threads StartTerminalOrExit() {
  // The stack blocks are kept as the threads' allocation; the host runs each
  // thread on a stack of its own size.
  auto* receiveStack = static_cast<BYTE*>(std::malloc(kStackSize));
  auto* transmitStack = static_cast<BYTE*>(std::malloc(kStackSize));
  if (receiveStack == nullptr || transmitStack == nullptr) {
    StdOutLine("Unable to allocate stacks");
    std::exit(2);
  }
  Threads threads{};
  if (DosCreateThread(ComReceiveThread, &threads.receive, receiveStack + kStackSize) != 0) {
    StdOutLine("Can't create COM receive thread");
    std::exit(1);
  }
  DosSemSet(&Sems.ExitSem);
  if (DosCreateThread(ComTransmitThread, &threads.transmit, transmitStack + kStackSize) != 0) {
    StdOutLine("Can't create COM transmit thread");
    std::exit(1);
  }
  StdOutLine("Alt-X will end this program");
  return threads;
}

void RaisePriorities(const Threads& threads) {
  DosSetPrty(PRTYS_THREAD, PRTYC_TIMECRITICAL, 1, threads.receive);   // result ignored
  DosSetPrty(PRTYS_THREAD, PRTYC_TIMECRITICAL, 2, threads.transmit);  // result ignored
}

[[noreturn]] void ShutDown(const Threads& threads) {
  DosSuspendThread(threads.transmit);
  DosSuspendThread(threads.receive);
  DosClose(ComHandle);
  if (CaptureFlag == 1) DosClose(CaptureHandle);
  DosSleep(100);
  DosExit(EXIT_PROCESS, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Every exit below, and every signal from here on, puts the console back
  // and lets go of the port.
  InstallExitHandlers();
  // Before anything opens: a closed 0, 1 or 2 would otherwise be the port,
  // and the remote would type the keys or get the screen echoed back.  With
  // no descriptor to write a message to, the exit code is all there is.
  if (DosGuardStandardHandles() != 0) std::exit(1);
  TakeConsole();
  WriteBanner();
  const PortSpec portSpec = ParseArgumentsOrExit(argc, argv);
  OpenPortOrExit(portSpec);
  ConfigurePortOrExit(portSpec);
  OpenCaptureOrExit(argc, argv);
  const Threads threads = StartTerminalOrExit();
  RaisePriorities(threads);
  DosSemWait(&Sems.ExitSem, SEM_INDEFINITE_WAIT);
  ShutDown(threads);
}
