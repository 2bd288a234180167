#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""XModem receive benchmark, run by hand:

    bench/xmodem.py [build-dir] [--mib 2] [--rounds 2000] [--repeat 2] [--no-strace]
                    [--paced-kib 4] [--paced-rate 1920]

Sends a random file (2 MiB) with lrzsz's sx over a null-modem line made by
socat (two pseudo-terminals relayed by socat in its own process) and
receives it over the same kind of line with Veltrax (Alt-R driven on its
console) and with lrzsz's own `rx -X` as the reference, each twice (the
best time counts: `rx` flushes its input after every answer, and now and
then loses a block and waits out its time-out).
Prints both times and their ratio (goal: Veltrax at least level with rx).

Then the time per block beside the line's own round trip: a 132-byte frame
out and a 1-byte answer back over a fresh line of the same kind, between
two processes (one at each end), measured in the same run, before and after
the two receives.  The round trip is most of a block's time: it is the
floor that no receiver goes below.

Then the same over a paced line (a relay that lets bytes through at a
real line's byte rate, 1920 a second for 19200 bit/s, each way): the time
per block of Veltrax's receive beside the paced line's own round trip,
which is the line's ceiling (goal: at least 99% of it).

Last, with strace (-c -f, attached to Veltrax), the system calls Veltrax
makes per block of a receive of the same file.

Veltrax's time runs from the Enter that ends its file-name prompt to its
"received successfully" line; rx's from its start to its end.  Both wait
for the sender's first block the same way, after their start NAK.
"""

import argparse
import ctypes
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FRAME = 132  # SOH, block number, its complement, 128 data bytes, checksum


class Line:
    """A null-modem line: socat relays two pseudo-terminals whose slaves it
    names by links `a` and `b` in a directory."""

    def __init__(self, work, name):
        self.a = os.path.join(work, f"{name}-a")
        self.b = os.path.join(work, f"{name}-b")
        for p in (self.a, self.b):
            if os.path.lexists(p):
                os.unlink(p)
        self.proc = subprocess.Popen(["socat", f"pty,raw,echo=0,link={self.a}",
                                      f"pty,raw,echo=0,link={self.b}"], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("socat made no line")
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class PacedLine(Line):
    """A null-modem line that takes a real line's time: this script, run as
    `--relay A B RATE` in a process of its own, relays two pseudo-terminals
    (linked as `a` and `b`) and lets each byte through only when a line of
    RATE bytes a second would have carried it, each way on its own."""

    def __init__(self, work, name, rate):
        self.a = os.path.join(work, f"{name}-a")
        self.b = os.path.join(work, f"{name}-b")
        for p in (self.a, self.b):
            if os.path.lexists(p):
                os.unlink(p)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--relay", self.a, self.b,
                                      str(rate)])
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the relay made no line")
            time.sleep(0.01)


def fine_timer_slack():
    """Asks the kernel to end this process's timed waits on time: by default
    it may let them run up to 50 us late, to group wake-ups, which would add
    a varying delay of the relay's own to every byte it paces."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(29, 1, 0, 0, 0)  # PR_SET_TIMERSLACK, 1 ns; refused, the default stays
    except (OSError, AttributeError):
        pass


def paced_relay(a_link, b_link, rate):
    """The relay of PacedLine: runs until it is ended."""
    fine_timer_slack()
    ends = []
    for link in (a_link, b_link):
        master, slave = pty.openpty()
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), link)
        ends.append((master, slave))  # the slave stays open: the line lives while the relay does
    (ma, _), (mb, _) = ends
    other = {ma: mb, mb: ma}
    queued = {ma: [], mb: []}  # per destination: [bytes, time the first of them is through]
    wire_free = {ma: 0.0, mb: 0.0}
    while True:
        now = time.monotonic()
        due = [q[0][1] + 1.0 / rate for q in queued.values() if q]
        timeout = max(0.0, min(due) - now) if due else None
        readable, _, _ = select.select([ma, mb], [], [], timeout)
        now = time.monotonic()
        for src in readable:
            data = os.read(src, 4096)
            dst = other[src]
            start = max(now, wire_free[dst])
            queued[dst].append([bytearray(data), start])
            wire_free[dst] = start + len(data) / rate
        for dst, q in queued.items():
            out = bytearray()
            while q:
                chunk, start = q[0]
                n = min(len(chunk), int((now - start) * rate))
                if n <= 0:
                    break
                out += chunk[:n]
                del chunk[:n]
                q[0][1] = start + n / rate
                if not chunk:
                    q.pop(0)
            if out:
                os.write(dst, out)


class Console:
    """Collects what a program shows on a pty console."""

    def __init__(self, master):
        self.master = master
        self.text = bytearray()  # appended in place: a long transfer shows megabytes of progress
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                data = b""
            with self.lock:
                if not data:
                    self.lock.notify_all()
                    return
                self.text += data
                self.lock.notify_all()

    def wait_for(self, needle, start, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                at = self.text.find(needle, start)
                if at >= 0:
                    return at + len(needle)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {needle!r} on the console; it shows "
                                       f"{self.text[-300:]!r}")
                self.lock.wait(left)


def open_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    os.set_inheritable(fd, True)
    return fd


def sx_process(path, line_end):
    fd = open_end(line_end)
    proc = subprocess.Popen(["sx", "-q", path], stdin=fd, stdout=fd,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(fd)
    return proc


def padded(data):
    return data + b"\x1a" * ((128 - len(data) % 128) % 128)


def time_rx(work, source, data):
    out = os.path.join(work, "rx.out")
    if os.path.exists(out):
        os.unlink(out)
    line = Line(work, "rx")
    fd = open_end(line.b)
    start = time.monotonic()
    sx = sx_process(source, line.a)
    rx = subprocess.Popen(["rx", "-X", "-q", "rx.out"], stdin=fd, stdout=fd,
                          stderr=subprocess.DEVNULL, start_new_session=True, cwd=work)
    os.close(fd)
    rx.wait(timeout=600)
    elapsed = time.monotonic() - start
    # rx ends right after its EOT answer; that ACK is often lost with its
    # pty, and sx then waits out its own time-out.  Its file is complete.
    try:
        sx.wait(timeout=2)
    except subprocess.TimeoutExpired:
        sx.kill()
        sx.wait()
    line.stop()
    with open(out, "rb") as f:
        if f.read() != padded(data):
            raise RuntimeError("rx received a different file")
    return elapsed


def strace_summary(path):
    """(calls in total, {syscall: calls}) from strace -c output."""
    calls = {}
    with open(path) as f:
        for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", f.read(), re.M):
            if m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    return sum(calls.values()), calls


def time_veltrax(veltrax, work, source, data, trace=None, line=None):
    """Seconds of Veltrax's receive; with trace (a file name), the receive
    runs under strace -c -f, which writes its counts there.  The line is a
    fresh Line unless one is given."""
    name = "veltrax.out"
    out = os.path.join(work, name)
    own_line = line is None
    line = line or Line(work, "veltrax")
    con_m, con_s = pty.openpty()
    env = dict(os.environ, VELTRAX_COM1=os.path.realpath(line.b))
    prog = subprocess.Popen([veltrax, "COM1:19200,N,8,1"], stdin=con_s, stdout=con_s,
                            stderr=con_s, env=env, cwd=work, start_new_session=True,
                            preexec_fn=lambda: __import__("fcntl").ioctl(0, termios.TIOCSCTTY, 0))
    console = Console(con_m)
    at = console.wait_for(b"Alt-X will end this program", 0, 20)
    # Keys count as keys only once the keyboard has put the console in raw mode.
    deadline = time.monotonic() + 20
    while termios.tcgetattr(con_s)[3] & termios.ICANON:
        if time.monotonic() > deadline:
            raise TimeoutError("the console never went into raw mode")
        time.sleep(0.02)
    os.write(con_m, b"\x1br")
    at = console.wait_for(b"Enter receive filename: ", at, 20)
    tracer = None
    if trace:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p", str(prog.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # strace attaches to every thread
    sx = sx_process(source, line.a)
    start = time.monotonic()
    os.write(con_m, name.encode() + b"\r")
    at = console.wait_for(b" received successfully.", at, 600)
    elapsed = time.monotonic() - start
    if tracer:
        tracer.terminate()
        tracer.wait()
    sx.wait(timeout=60)
    if own_line:
        line.stop()
    os.write(con_m, b"\x1bx")
    at = console.wait_for(b"Exit to DOS? ", at, 20)
    os.write(con_m, b"y\r")
    prog.wait(timeout=20)
    for fd in (con_m, con_s):
        os.close(fd)
    with open(out, "rb") as f:
        if f.read() != padded(data):
            raise RuntimeError("Veltrax received a different file")
    return elapsed


def read_exactly(fd, n):
    got = bytearray()
    while len(got) < n:
        chunk = os.read(fd, n - len(got))
        if not chunk:
            raise RuntimeError("the line ended")
        got += chunk
    return got


def answer_frames(path, rounds):
    """The far end of the round trip: one byte back for every frame."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    for _ in range(rounds):
        read_exactly(fd, FRAME)
        os.write(fd, b"\x06")


def round_trip(work, rounds, line=None):
    """Microseconds (mean, p50) of a frame out and a one-byte answer back,
    over a fresh Line unless one is given."""
    own_line = line is None
    line = line or Line(work, "echo")
    fd = os.open(line.a, os.O_RDWR | os.O_NOCTTY)
    echo = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--answer", line.b, str(rounds)])
    frame = bytes(range(FRAME))
    times = []
    try:
        for i in range(rounds):
            t0 = time.perf_counter_ns()
            os.write(fd, frame)
            read_exactly(fd, 1)
            times.append((time.perf_counter_ns() - t0) / 1000.0)
        echo.wait(timeout=20)
    finally:
        os.close(fd)
        if own_line:
            line.stop()
    times = times[max(1, rounds // 10):]  # the first rounds include the echo's start
    times.sort()
    return sum(times) / len(times), times[len(times) // 2]


def paced(args, veltrax, work):
    """Receives over a line paced at a real line's byte rate, beside the
    round trip of the same line between two processes (its ceiling).  Two
    sizes, n and 3n KiB: their difference is the time of 2n KiB of blocks
    alone, without the transfer's fixed start (its quiet wait before the
    first NAK) and end."""
    times = []
    line = PacedLine(work, "paced", args.paced_rate)
    try:
        trip, _ = round_trip(work, 24, line)
        for kib in (args.paced_kib, 3 * args.paced_kib):
            data = os.urandom(kib << 10)
            source = os.path.join(work, "paced.bin")
            with open(source, "wb") as f:
                f.write(data)
            times.append(time_veltrax(veltrax, work, source, data, line=line))
    finally:
        line.stop()
    blocks = (2 * args.paced_kib << 10) // 128
    per_block = (times[1] - times[0]) / blocks * 1e6
    print(f"paced line {args.paced_rate} bytes/s, {args.paced_kib} and {3 * args.paced_kib} KiB: per block us: "
          f"Veltrax {per_block:.0f}  line round trip {trip:.0f}  ceiling reached {trip / per_block * 100:.1f}%",
          flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--answer":
        answer_frames(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--relay":
        paced_relay(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mib", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=2000, help="round trips of the line's own measure")
    ap.add_argument("--repeat", type=int, default=2, help="receives of each; the best time counts")
    ap.add_argument("--no-strace", action="store_true", help="skip the system-call count")
    ap.add_argument("--paced-kib", type=int, default=4, help="the smaller receive on the paced line (0: none)")
    ap.add_argument("--paced-rate", type=int, default=1920, help="the paced line's bytes a second")
    args = ap.parse_args()
    veltrax = os.path.abspath(os.path.join(args.build, "veltrax"))
    if not os.access(veltrax, os.X_OK):
        sys.exit(f"{veltrax} not found: build it first (cmake --build {args.build} --target veltrax)")
    size = args.mib << 20
    blocks = (size + 127) // 128
    with tempfile.TemporaryDirectory() as work:
        data = os.urandom(size)
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            f.write(data)
        # The round trip before and after the two receives, as the load of a
        # shared machine drifts within a run.
        before = round_trip(work, args.rounds // 2)
        ours = min(time_veltrax(veltrax, work, source, data) for _ in range(args.repeat))
        ref = min(time_rx(work, source, data) for _ in range(args.repeat))
        after = round_trip(work, args.rounds // 2)
        rt_mean, rt_p50 = (before[0] + after[0]) / 2, (before[1] + after[1]) / 2
        print(f"{'size':>8} {'Veltrax s':>10} {'rx -X s':>10} {'ratio':>7}")
        print(f"{args.mib:>5} MiB {ours:>10.2f} {ref:>10.2f} {ours / ref:>7.2f}", flush=True)
        per_ours = ours / blocks * 1e6
        print(f"per block us: Veltrax {per_ours:.1f}  rx -X {ref / blocks * 1e6:.1f}  "
              f"line round trip {rt_mean:.1f} (p50 {rt_p50:.1f})  Veltrax over the round trip "
              f"{per_ours - rt_mean:.1f}  (round trip before {before[0]:.1f}, after {after[0]:.1f})")
        if args.paced_kib:
            paced(args, veltrax, work)
        if not args.no_strace:
            trace = os.path.join(work, "strace.txt")
            time_veltrax(veltrax, work, source, data, trace)
            total, calls = strace_summary(trace)
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
            print(f"system calls per block: {total / blocks:.2f} ("
                  + ", ".join(f"{k} {v / blocks:.2f}" for k, v in top) + ")")


if __name__ == "__main__":
    main()
