// SPDX-License-Identifier: MIT
// The far end of the serial line: a pseudo-terminal pair whose slave is the
// port and whose master the test reads and writes, as the peer would.  The
// one serial-line fixture of the tests, for the program end to end and for
// the serial driver alone.
//
// End to end, the program is pointed at the port through a symbolic link
// that the far end owns (path()), so that the pair can be replaced later
// under the same name: give the program VELTRAX_COM1=<path()>
// (EnvFor("COM1")) and the port settings COM1:...
//
// The driver tests open the slave device itself (device()) with DosOpen,
// or the link where the device is to come back under the same name:
//
//   FarEnd line(LineStart::Cooked);       // as a fresh device is
//   HFILE port = 0;
//   ASSERT_EQ(OpenPort(line.device(), &port), 0);   // support/port_requests.h
//   ASSERT_TRUE(WriteAll(line.master(), "bytes from the peer"));
//   termios now = line.Line();            // what the driver made of the line
//   line.CloseMasterOnly();               // the peer goes away
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace vtest {

// How the line is set before the program opens it.
enum class LineStart {
  Raw,     // raw, so nothing written before the program opens the port is
           // echoed or translated
  Cooked,  // the kernel's defaults for a new terminal (echo, canonical
           // input, XON/XOFF, CR/NL mapping, 38400 bit/s), the state a fresh
           // device is in: shows whether the program or the driver put the
           // port in raw mode itself
};

struct FarEnd {
  // Opens a pair, sets the slave as `start` says and links path() to it.
  // The far end keeps a descriptor of the slave open as well: the line's
  // settings can be read at any time, also after the program has closed the
  // port, and reading the master never ends just because the program closed
  // it.
  explicit FarEnd(LineStart start = LineStart::Raw);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // The descriptor the test reads and writes (-1 once closed).
  int master() const { return master_; }
  // The far end's own descriptor of the slave (-1 after CloseBothEnds), for
  // the test to query or set the device as another program could.
  int slave() const { return slave_; }
  // The link the program opens.
  const std::string& path() const { return link_; }
  // The slave device the link points to now (/dev/pts/N).
  const std::string& device() const { return device_; }
  // "VELTRAX_<name>=<path()>", the mapping of a port name to this line.
  std::string EnvFor(std::string_view name) const;

  // The line's settings as the program left them (read through the slave
  // descriptor while the far end has one).
  termios Line() const;
  // Whether the line is marked for exclusive use (TIOCEXCL), which keeps
  // every later opener but root out.
  bool Exclusive() const;

  // The peer goes away (a cable pulled at the far side): closes the master
  // only.  The far end's slave descriptor stays open, so Line() still reads
  // the settings and the device node stays; the port reads as failed
  // (EIO/hang-up).
  void CloseMasterOnly();
  // The device goes away (an adapter unplugged): closes the master and the
  // far end's slave descriptor.  The port reads as failed (EIO/hang-up).
  void CloseBothEnds();
  // What a new pair holds when the link is pointed at it.
  enum class Backlog {
    Empty,  // nothing: it takes what the program writes
    Full,   // as much as a far end that does not read leaves queued: the
            // test's own bytes (kBacklogByte) fill it through the slave
            // before the link points at it, so the line takes nothing
  };
  static constexpr char kBacklogByte = '~';
  // Opens a new pair and points the same link at it (atomically); the old
  // pair is closed first if it is still open.
  void Reopen(Backlog backlog = Backlog::Empty);

 private:
  void Open(Backlog backlog = Backlog::Empty);
  LineStart start_;
  TempDir dir_;
  std::string link_;
  std::string device_;
  int master_ = -1;
  int slave_ = -1;
};

// The bit rate of a termios speed code (B9600 -> 9600), 0 for an unknown code.
int BitRateOf(speed_t code);

}  // namespace vtest
