#!/usr/bin/env python3
"""XModem receive benchmark, run by hand: bench/xmodem.py [build-dir]

Sends a 1 MiB and an 8 MiB random file with lrzsz's sx and receives each
twice through the same copying relay (two pseudo-terminal pairs joined by
this script): once with Veltrax (Alt-R driven on its console), once with
lrzsz's own `rx -X` as the reference.  Prints both times and their ratio;
the goal is Veltrax at no more than 0.8 of rx's time.

Veltrax's time runs from the Enter that ends its file-name prompt to its
"received successfully" line; rx's from its start to its end.  Both wait
for the sender's first block the same way, after their start NAK.
"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = [1 << 20, 8 << 20]


def raw_pair():
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.set_inheritable(slave, True)
    return master, slave


def relay_loop(a, b):
    """Copies bytes both ways between two pty masters until either side ends."""
    peer = {a: b, b: a}
    while True:
        ready, _, _ = select.select([a, b], [], [])
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                return  # EIO: that side's slave is closed
            if not data:
                return
            view = memoryview(data)
            while view:
                try:
                    n = os.write(peer[fd], view)
                except OSError:
                    return
                view = view[n:]


class Relay:
    """The relay in a process of its own, so that it never waits for the
    interpreter lock while this script reads a console."""

    def __init__(self, a, b):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--relay",
                                      str(a), str(b)], pass_fds=(a, b))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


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


def sx_process(path, slave):
    return subprocess.Popen(["sx", "-q", path], stdin=slave, stdout=slave,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def padded(data):
    return data + b"\x1a" * ((128 - len(data) % 128) % 128)


def time_rx(work, source, data):
    out = os.path.join(work, "rx.out")
    if os.path.exists(out):
        os.unlink(out)
    sx_m, sx_s = raw_pair()
    rx_m, rx_s = raw_pair()
    relay = Relay(sx_m, rx_m)
    start = time.monotonic()
    sx = sx_process(source, sx_s)
    rx = subprocess.Popen(["rx", "-X", "-q", "rx.out"], stdin=rx_s, stdout=rx_s,
                          stderr=subprocess.DEVNULL, start_new_session=True, cwd=work)
    os.close(sx_s)
    os.close(rx_s)
    rx.wait(timeout=600)
    elapsed = time.monotonic() - start
    # rx ends right after its EOT answer; that ACK is often lost with its
    # pty, and sx then waits out its own time-out.  Its file is complete.
    try:
        sx.wait(timeout=2)
    except subprocess.TimeoutExpired:
        sx.kill()
        sx.wait()
    relay.stop()
    os.close(sx_m)
    os.close(rx_m)
    with open(out, "rb") as f:
        if f.read() != padded(data):
            raise RuntimeError("rx received a different file")
    return elapsed


def time_veltrax(veltrax, work, source, data):
    name = "veltrax.out"
    out = os.path.join(work, name)
    port_m, port_s = raw_pair()
    port_path = os.ttyname(port_s)
    con_m, con_s = pty.openpty()
    env = dict(os.environ, VELTRAX_COM1=port_path)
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
    sx_m, sx_s = raw_pair()
    relay = Relay(sx_m, port_m)
    os.write(con_m, b"\x1br")
    at = console.wait_for(b"Enter receive filename: ", at, 20)
    sx = sx_process(source, sx_s)
    os.close(sx_s)
    start = time.monotonic()
    os.write(con_m, name.encode() + b"\r")
    at = console.wait_for(b" received successfully.", at, 600)
    elapsed = time.monotonic() - start
    sx.wait(timeout=60)
    relay.stop()
    os.write(con_m, b"\x1bx")
    at = console.wait_for(b"Exit to DOS? ", at, 20)
    os.write(con_m, b"y\r")
    prog.wait(timeout=20)
    for fd in (sx_m, port_m, port_s, con_m, con_s):
        os.close(fd)
    with open(out, "rb") as f:
        if f.read() != padded(data):
            raise RuntimeError("Veltrax received a different file")
    return elapsed


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--relay":
        relay_loop(int(sys.argv[2]), int(sys.argv[3]))
        return
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    veltrax = os.path.abspath(os.path.join(build, "veltrax"))
    if not os.access(veltrax, os.X_OK):
        sys.exit(f"{veltrax} not found: build it first (cmake --build {build} --target veltrax)")
    print(f"{'size':>8} {'Veltrax s':>10} {'rx -X s':>10} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as work:
        for size in SIZES:
            data = os.urandom(size)
            source = os.path.join(work, f"source-{size}.bin")
            with open(source, "wb") as f:
                f.write(data)
            ours = time_veltrax(veltrax, work, source, data)
            ref = time_rx(work, source, data)
            print(f"{size >> 20:>5} MiB {ours:>10.2f} {ref:>10.2f} {ours / ref:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
