// SPDX-License-Identifier: MIT
// Capture files and receive targets that are not ordinary files, or that
// fill up: a FIFO nobody reads, a reader that stalls or goes away, a
// terminal whose reader pauses, a file at its size limit.  No file write
// may hold the terminal, and a failed write says how much reached the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/xmodem_blocks.h"
#include "support/xmodem_receive.h"

using namespace vtest;

namespace {

const std::string kCaptureError = vtest::AsRawMessage("\r\nCapture file write error\r\n");

std::string MakeFifo(const Session& s, const char* name) {
  const std::string path = s.Path(name);
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

// More than a FIFO holds, so that a reader that does not read fills it.
const std::string kFlood = std::string(256 << 10, 'f');

// A FIFO that nobody reads is refused as a capture file at start-up and as
// a receive target at Alt-R, instead of taking writes until it is full.
TEST(FileTargets, FifoWithoutReaderIsRefused) {
  {
    FarEnd line;
    Session s;
    MakeFifo(s, "cap.fifo");
    s.Start({"COM1:9600,N,8,1", "cap.fifo"}, {line.EnvFor("COM1")}, Streams::Pipes);
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_EQ(s.Errors(), "\nErr: cap.fifo\n");
  }
  FarEnd line;
  Session s;
  MakeFifo(s, "got.fifo");
  ASSERT_TRUE(StartTerminal(s, line));
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.fifo"));
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\n\nError Opening file: got.fifo\r\n") + "XModem receive failed\r\n"));
  EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(300))), "") << "the receive started on the line";
  ASSERT_TRUE(ExitAndCheck(s));
}

// A capture FIFO whose reader stops reading: the terminal goes on showing
// what arrives, says once that the capture fails, and Alt-X answers.
TEST(FileTargets, StalledCaptureReaderDoesNotHoldTheTerminal) {
  FarEnd line;
  Session s;
  const std::string fifo = MakeFifo(s, "cap.fifo");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // there, and never reads
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.fifo"}));
  ASSERT_TRUE(WriteAll(line.master(), kFlood));
  ASSERT_TRUE(s.Expect(kCaptureError));
  ASSERT_TRUE(WriteAll(line.master(), "shown still"));
  ASSERT_TRUE(s.Expect("shown still"));
  ASSERT_TRUE(ExitAndCheck(s));
  close(reader);
}

// A capture FIFO whose reader stalls, catches up and stalls again: each
// stall is a failure of its own and is reported again.
TEST(FileTargets, CaptureThatFailsAgainAfterRecoveringIsReportedAgain) {
  FarEnd line;
  Session s;
  const std::string fifo = MakeFifo(s, "cap.fifo");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.fifo"}));
  ASSERT_TRUE(WriteAll(line.master(), kFlood));
  ASSERT_TRUE(s.Expect(kCaptureError));
  ASSERT_TRUE(WriteAll(line.master(), "first over"));
  ASSERT_TRUE(s.Expect("first over"));
  ReadFor(reader, Ms(500));  // the reader catches up
  ASSERT_TRUE(WriteAll(line.master(), "caught up"));
  ASSERT_TRUE(s.Expect("caught up"));
  std::string captured;
  ASSERT_TRUE(ReadExactly(reader, 9, kLongWait, &captured));
  EXPECT_EQ(captured, "caught up");
  ASSERT_TRUE(WriteAll(line.master(), kFlood));
  EXPECT_TRUE(s.Expect(kCaptureError)) << "the second failure was not reported";
  ASSERT_TRUE(ExitAndCheck(s));
  close(reader);
}

// A capture FIFO whose reader goes away: a write error, reported once; the
// program is not ended by it and the terminal goes on.
TEST(FileTargets, CaptureReaderThatGoesAwayIsAWriteError) {
  FarEnd line;
  Session s;
  const std::string fifo = MakeFifo(s, "cap.fifo");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", "cap.fifo"}));
  ASSERT_TRUE(WriteAll(line.master(), "first"));
  ASSERT_TRUE(s.Expect("first"));
  std::string got;
  EXPECT_TRUE(ReadExactly(reader, 5, kLongWait, &got));
  EXPECT_EQ(got, "first");
  close(reader);
  ASSERT_TRUE(WriteAll(line.master(), "second"));
  ASSERT_TRUE(s.Expect(kCaptureError + "second"));  // the capture is written before the screen
  ASSERT_TRUE(WriteAll(line.master(), kFlood));
  ASSERT_TRUE(s.Expect(kFlood));
  EXPECT_EQ(s.Output().find(kCaptureError, s.Output().find(kCaptureError) + 1), std::string::npos)
      << "the failure was reported more than once";
  ASSERT_TRUE(ExitAndCheck(s));
}

// A capture file that is a terminal (another window) whose reader pauses
// now and then: a capture write meets the terminal full part-way and waits
// for room, and the rest of it follows from where the terminal stopped, so
// the terminal gets exactly what the screen shows.  The line brings its
// bytes in pieces that the terminal's buffer does not divide, each once the
// one before is on the screen, so that the capture writes are such pieces.
TEST(FileTargets, CaptureTerminalThatPausesGetsEveryByteInOrder) {
  FarEnd line;
  FarEnd capture;  // its slave is the capture file; the test reads the master
  Session s;
  ASSERT_TRUE(StartTerminal(s, line, {"COM1:19200,N,8,1", capture.device()}));
  const std::string burst = RandomBytes(300 * 400, 25);
  std::thread sender([&] {
    for (std::size_t at = 0; at < burst.size(); at += 300) {
      const std::string piece = burst.substr(at, 300);
      if (!WriteAll(line.master(), piece) || !s.ExpectExactly(piece)) {
        ADD_FAILURE() << "the piece at " << at << " was not shown";
        return;
      }
    }
  });
  std::string captured;
  while (captured.size() < burst.size()) {
    const std::size_t want = std::min<std::size_t>(4096, burst.size() - captured.size());
    if (!ReadExactly(capture.master(), want, kLongWait, &captured)) break;
    std::this_thread::sleep_for(Ms(20));  // the pause: the terminal fills meanwhile
  }
  sender.join();
  ASSERT_EQ(captured.size(), burst.size());
  const std::size_t at = std::mismatch(burst.begin(), burst.end(), captured.begin()).first - burst.begin();
  EXPECT_EQ(at, burst.size()) << "the capture differs from what was shown from here: \""
                              << Escaped(captured.substr(at, 40)) << "\"";
  EXPECT_EQ(s.Output().find("Capture file write error"), std::string::npos);
  ASSERT_TRUE(ExitAndCheck(s));
}

// A receive target that can take only part of the second block (a file
// size limit of one block and 50 bytes): the message gives the count that
// reached the file, and the file holds exactly that.
TEST(FileTargets, FileWriteErrorCountsWhatReachedTheFile) {
  FarEnd line;
  Session s;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = xmodem::kDataSize + 50;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);  // inherited by the program only
  s.Start({"COM1:9600,N,8,1"}, {line.EnvFor("COM1")});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_TRUE(s.ExpectTerminalReady());
  ASSERT_TRUE(xmodem::StartReceive(&s, "got.bin"));
  std::string got;
  ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));  // the start NAK
  for (std::uint8_t n : {1, 2}) {
    const xmodem::Bytes frame = xmodem::Frame(n, xmodem::BlockData(n));
    ASSERT_TRUE(WriteAll(line.master(), std::string(frame.begin(), frame.end())));
    ASSERT_TRUE(ReadExactly(line.master(), 1, kLongWait, &got));  // its ACK
  }
  ASSERT_TRUE(s.Expect(AsRawMessage("\r\nFile write error: 29, 50 bytes written\r\n")));
  ASSERT_TRUE(s.Expect("XModem receive failed\r\n"));
  EXPECT_EQ(ReadFile(s.Path("got.bin")).size(), xmodem::kDataSize + 50);
  ASSERT_TRUE(ExitAndCheck(s));
}

// The port's own device, or the console's, named as the capture file or as
// the receive target: refused, whatever name leads to it, for root (whom the
// kernel would let open the port a second time) and an ordinary user alike,
// before a received byte is written back onto the line or shown twice.
struct OwnDevice {
  const char* name;
  const char* path;  // "port": the line's device
  bool ordinaryUser;
};

const OwnDevice kOwnDevices[] = {
    {"port", "port", false},
    {"port, ordinary user", "port", true},
    {"console as /dev/tty", "/dev/tty", false},
    {"console as /proc/self/fd/1", "/proc/self/fd/1", false},
};

// Readies the session to run as the case's user and gives in *name what the
// user will type for the case's device.  The line is made one every user may
// open, named by its device (the far end's link is in a directory of root's
// own).
void PrepareOwnDevice(const OwnDevice& c, const FarEnd& line, Session* s, std::string* name) {
  ASSERT_EQ(chmod(line.device().c_str(), 0666), 0);
  if (c.ordinaryUser) s->RunUnder(Session::AsOrdinaryUser());
  *name = std::string(c.path) == "port" ? line.device() : c.path;
}

TEST(FileTargets, OwnDevicesAreRefusedAsCaptureFile) {
  for (const OwnDevice& c : kOwnDevices) {
    SCOPED_TRACE(c.name);
    FarEnd line;
    Session s;
    std::string name;
    ASSERT_NO_FATAL_FAILURE(PrepareOwnDevice(c, line, &s, &name));
    s.Start({"COM1:9600,N,8,1", name}, {"VELTRAX_COM1=" + line.device()});
    EXPECT_EQ(s.WaitExit(), 1);
    EXPECT_NE(s.Output().find("Err: " + name), std::string::npos) << Escaped(s.Output());
  }
}

TEST(FileTargets, OwnDevicesAreRefusedAsReceiveTarget) {
  for (const OwnDevice& c : kOwnDevices) {
    SCOPED_TRACE(c.name);
    FarEnd line;
    Session s;
    std::string name;
    ASSERT_NO_FATAL_FAILURE(PrepareOwnDevice(c, line, &s, &name));
    s.Start({"COM1:9600,N,8,1"}, {"VELTRAX_COM1=" + line.device()});
    ASSERT_TRUE(s.ExpectTerminalReady());
    ASSERT_TRUE(xmodem::StartReceive(&s, name));
    EXPECT_TRUE(s.Expect(AsRawMessage("\r\n\nError Opening file: " + name + "\r\n") + "XModem receive failed\r\n"));
    EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(300))), "") << "the receive started on the line";
    ASSERT_TRUE(ExitAndCheck(s));
  }
}

// A link planted in a shared folder (sticky, open to every user, as the
// system's temporary folder) under the name the user gives for the capture
// file or the receive target, or on the way to it (a link to a folder, the
// name inside it).  Whatever fs.protected_symlinks says, such a link is
// followed only when it belongs to the user (root here) or to the folder's
// owner; a link of another user's (nobody's) is refused and what it points
// to is left as it was.  A link that is followed leads where it points, to
// a file not yet there too, which is then created.  The folders are the
// test's own.  The rule holds for a link reached through another link
// (ThroughMine: the user's own link, elsewhere, to the planted one).
enum class LinkTo { File, MissingFile, Folder, ThroughMine };

struct PlantedLink {
  const char* what;
  mode_t folderMode;
  bool folderOfNobody;
  bool linkOfNobody;
  LinkTo to;
  bool followed;
};

// clang-format off
const PlantedLink kPlantedLinks[] = {
    {"another user's link in a sticky shared folder", 01777, false, true,  LinkTo::File, false},
    {"the user's own link there",                     01777, false, false, LinkTo::File, true},
    {"a link of the folder's owner",                  01777, true,  true,  LinkTo::File, true},
    {"another user's link in a folder without the sticky bit", 0777, false, true, LinkTo::File, true},
    {"another user's link to a folder, in a sticky shared folder", 01777, false, true, LinkTo::Folder, false},
    {"the user's own link to a folder there",         01777, false, false, LinkTo::Folder, true},
    {"another user's link to a file not yet there",   01777, false, true,  LinkTo::MissingFile, false},
    {"the user's own link to a file not yet there",   01777, false, false, LinkTo::MissingFile, true},
    {"the user's own link to a file not yet there, in a folder of the user's", 0755, false, false,
     LinkTo::MissingFile, true},
    {"the user's own link, in a folder of the user's, to another user's link", 01777, false, true,
     LinkTo::ThroughMine, false},
};
// clang-format on

constexpr const char kVictimData[] = "root's own data\n";
constexpr const char kNoFile[] = "(no file)";

// What the file at path holds, or kNoFile.
std::string Contents(const std::string& path) { return access(path.c_str(), F_OK) == 0 ? ReadFile(path) : kNoFile; }

// The name the user gives and the file it leads to (*victim), in own,
// through a link planted in shared as the case says; *before is what
// *victim holds before the program starts.
struct Planted {
  std::string name, victim, before;
};

void PlantLink(const PlantedLink& c, const TempDir& shared, const TempDir& own, const std::string& file, Planted* p) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chmod(shared.path().c_str(), c.folderMode), 0);
  if (c.folderOfNobody) {
    ASSERT_EQ(chown(shared.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  p->victim = own.Path(file);
  p->before = c.to == LinkTo::MissingFile ? kNoFile : kVictimData;
  if (c.to != LinkTo::MissingFile) WriteFile(p->victim, kVictimData);
  const std::string link = shared.Path(c.to == LinkTo::Folder ? "folder" : file);
  ASSERT_EQ(symlink(c.to == LinkTo::Folder ? own.path().c_str() : p->victim.c_str(), link.c_str()), 0);
  if (c.linkOfNobody) {
    ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  p->name = c.to == LinkTo::Folder ? link + "/" + file : link;
  if (c.to != LinkTo::ThroughMine) return;
  const std::string mine = own.Path("mine");  // root's own folder, with root's own link to the planted one
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  p->name = mine + "/" + file;
  ASSERT_EQ(symlink(link.c_str(), p->name.c_str()), 0);
}

TEST(FileTargets, ALinkPlantedInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  for (const PlantedLink& c : kPlantedLinks) {
    SCOPED_TRACE(c.what);
    TempDir shared, own;
    Planted p;
    ASSERT_NO_FATAL_FAILURE(PlantLink(c, shared, own, "cap.log", &p));
    FarEnd line;
    Session s;
    if (!c.followed) {
      s.Start({"COM1:9600,N,8,1", p.name}, {line.EnvFor("COM1")}, Streams::Pipes);
      EXPECT_EQ(s.WaitExit(), 1);
      EXPECT_EQ(s.Errors(), "\nErr: " + p.name + "\n");
      EXPECT_EQ(Contents(p.victim), p.before);
      continue;
    }
    ASSERT_TRUE(StartTerminal(s, line, {"COM1:9600,N,8,1", p.name}));
    ASSERT_TRUE(WriteAll(line.master(), "captured"));
    ASSERT_TRUE(s.Expect("captured"));
    ASSERT_TRUE(ExitAndCheck(s));
    EXPECT_EQ(Contents(p.victim), "captured");
  }
}

TEST(FileTargets, ALinkPlantedInASharedFolderIsNoReceiveTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  for (const PlantedLink& c : kPlantedLinks) {
    SCOPED_TRACE(c.what);
    TempDir shared, own;
    Planted p;
    ASSERT_NO_FATAL_FAILURE(PlantLink(c, shared, own, "got.bin", &p));
    FarEnd line;
    Session s;
    ASSERT_TRUE(StartTerminal(s, line));
    ASSERT_TRUE(xmodem::StartReceive(&s, p.name));
    if (c.followed) {
      std::string nak;
      EXPECT_TRUE(ReadExactly(line.master(), 1, kLongWait, &nak)) << "the receive did not start";
      s.Send("\x1b");
      ASSERT_TRUE(s.Expect("XModem download aborted."));
      EXPECT_EQ(Contents(p.victim), "") << "the target was not emptied or made through the user's own link";
    } else {
      ASSERT_TRUE(s.Expect(AsRawMessage("\r\n\nError Opening file: " + p.name + "\r\n") + "XModem receive failed\r\n"));
      EXPECT_EQ(Escaped(ReadFor(line.master(), Ms(300))), "") << "the receive started on the line";
      EXPECT_EQ(Contents(p.victim), p.before);
    }
    ASSERT_TRUE(ExitAndCheck(s));
  }
}

}  // namespace
