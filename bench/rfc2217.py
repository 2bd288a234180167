#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The port on a device server (rfc2217://), run by hand:

    bench/rfc2217.py [--build build] [--mib 2] [--burst-mib 64] [--rounds 2000] [--only xmodem syscalls burst]

Both rows use Debian's ser2net on the loopback, serving a pseudo-terminal
whose far end the script plays.

xmodem: an XModem receive of a random file (2 MiB) from sx, through ser2net
with telnet(rfc2217), into Veltrax on rfc2217://127.0.0.1:PORT; its time per
block beside the round trip of the same chain without Veltrax (a 132-byte
frame sent over a telnet connection to the same ser2net, a 1-byte answer
from the far end), measured in the same run before and after.  Goal:
within 50 microseconds a block of that round trip.

syscalls: the same receive with strace -c -f attached to Veltrax, its
system calls per block, beside the same receive on a local line (a socat
null-modem line, as xmodem.py measures it).  Goal: within 3 of the local
line's.

burst: a burst from the far end until it is all on Veltrax's console and in
its capture file, with Veltrax on rfc2217:// and, as the reference, Veltrax
on a socat pseudo-terminal in front of ser2net's raw TCP port (the way
Veltrax reached device servers before).  Goals: at least 0.8x the socat
path's throughput, and CPU seconds per MiB (Veltrax alone on rfc2217://)
at most the socat path's (Veltrax and socat together).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import benchlib
import xmodem

FRAME = xmodem.FRAME
SER2NET = "/usr/sbin/ser2net"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Ser2net:
    """ser2net serving `device` on 127.0.0.1:port, telnet(rfc2217) or raw TCP."""

    def __init__(self, work, device, rfc2217=True):
        self.port = free_port()
        accepter = ("telnet(rfc2217)," if rfc2217 else "") + f"tcp(nodelay=true),127.0.0.1,{self.port}"
        config = os.path.join(work, f"ser2net-{self.port}.yaml")
        with open(config, "w") as f:
            f.write("%YAML 1.1\n---\nconnection: &line\n"
                    f"  accepter: {accepter}\n  enable: on\n"
                    # ser2net holds data from the device for a few character
                    # times by default (chardelay), which would be the round
                    # trip's larger part; both rows measure without it.
                    "  options:\n    chardelay: false\n"
                    f"  connector: serialdev,{device},115200n81,local\n")
        self.proc = subprocess.Popen([SER2NET, "-n", "-u", "-c", config, "-P", config + ".pid"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("ser2net does not listen")
                time.sleep(0.05)
        time.sleep(0.2)  # the probe's connection ends at ser2net's side too

    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def chain_round_trip(work, rounds):
    """Microseconds (mean, p50) of a frame over a telnet connection to
    ser2net, through the socat line to a far end that answers one byte."""
    line = xmodem.Line(work, "rt")
    server = Ser2net(work, os.path.realpath(line.b))
    echo = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "xmodem.py"),
                             "--answer", line.a, str(rounds)])
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(bytes([255, 251, 0, 255, 253, 0]))  # BINARY both ways: the frame's bytes pass as they are
    time.sleep(0.5)
    sock.setblocking(False)
    try:
        while sock.recv(4096):
            pass
    except BlockingIOError:
        pass  # the negotiation read: nothing more waits
    sock.setblocking(True)
    frame = bytes(range(FRAME))  # no IAC in it
    times = []
    try:
        for _ in range(rounds):
            t0 = time.perf_counter_ns()
            sock.sendall(frame)
            while sock.recv(1) != b"\x06":
                pass
            times.append((time.perf_counter_ns() - t0) / 1000.0)
        echo.wait(timeout=20)
    finally:
        sock.close()
        server.stop()
        line.stop()
    times = times[rounds // 10:]
    times.sort()
    return sum(times) / len(times), times[len(times) // 2]


def time_veltrax_rfc2217(veltrax, work, source, data, trace=None):
    """Seconds of a Veltrax XModem receive through ser2net; with trace (a
    file name), the receive runs under strace -c -f, which writes its
    counts there."""
    name = "veltrax.out"
    line = xmodem.Line(work, "vx")
    server = Ser2net(work, os.path.realpath(line.b))
    s = benchlib.Subject("veltrax", [veltrax, "COM1:19200,N,8,1"], None, env={"VELTRAX_COM1": server.url()},
                         workdir=work)
    s.wait_for(b"Alt-X will end this program")
    s.wait_raw()
    os.write(s.console, b"\x1br")
    s.wait_for(b"Enter receive filename: ")
    tracer = None
    if trace:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p", str(s.proc.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # strace attaches to every thread
    sx = xmodem.sx_process(source, line.a)
    start = time.monotonic()
    os.write(s.console, name.encode() + b"\r")
    s.wait_for(b" received successfully.", 600)
    elapsed = time.monotonic() - start
    if tracer:
        tracer.terminate()
        tracer.wait()
    sx.wait(timeout=60)
    s.stop()
    server.stop()
    line.stop()
    with open(os.path.join(work, name), "rb") as f:
        if f.read() != xmodem.padded(data):
            raise RuntimeError("Veltrax received a different file")
    return elapsed


def xmodem_row(veltrax, mib, rounds):
    size = mib << 20
    blocks = (size + 127) // 128
    with tempfile.TemporaryDirectory() as work:
        data = os.urandom(size)
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            f.write(data)
        before = chain_round_trip(work, rounds // 2)
        ours = min(time_veltrax_rfc2217(veltrax, work, source, data) for _ in range(2))
        after = chain_round_trip(work, rounds // 2)
    rt = (before[0] + after[0]) / 2
    per = ours / blocks * 1e6
    print(f"xmodem {mib} MiB over rfc2217: {ours:.2f} s, per block {per:.1f} us, chain round trip {rt:.1f} us "
          f"(before {before[0]:.1f}, after {after[0]:.1f}); Veltrax over the round trip {per - rt:.1f} us "
          f"(goal <= 50)", flush=True)


def syscalls_row(veltrax, mib):
    size = mib << 20
    blocks = (size + 127) // 128
    with tempfile.TemporaryDirectory() as work:
        data = os.urandom(size)
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            f.write(data)
        trace = os.path.join(work, "strace-rfc2217.txt")
        time_veltrax_rfc2217(veltrax, work, source, data, trace)
        ours, calls = xmodem.strace_summary(trace)
        local_trace = os.path.join(work, "strace-local.txt")
        xmodem.time_veltrax(veltrax, work, source, data, local_trace)
        local, _ = xmodem.strace_summary(local_trace)
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
    print(f"system calls per block over rfc2217: {ours / blocks:.2f}, local line {local / blocks:.2f} ("
          + ", ".join(f"{k} {v / blocks:.2f}" for k, v in top) + ")", flush=True)


def burst(veltrax, total, via_socat):
    """MB/s of a burst from the far end onto Veltrax's console and capture,
    and CPU seconds per MiB (Veltrax, and socat on the socat path)."""
    master, slave, path = benchlib.raw_pty()
    with tempfile.TemporaryDirectory() as work:
        server = Ser2net(work, path, rfc2217=not via_socat)
        socat = None
        target = server.url()
        if via_socat:
            target = os.path.join(work, "vcom")
            socat = subprocess.Popen(["socat", f"PTY,link={target},raw,echo=0",
                                      f"TCP:127.0.0.1:{server.port},nodelay"], stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not os.path.exists(target):
                if time.monotonic() > deadline:
                    raise RuntimeError("socat made no pseudo-terminal")
                time.sleep(0.01)
            target = os.path.realpath(target)
        capture = os.path.join(work, "capture.bin")
        s = benchlib.start_subject("veltrax", target, work, veltrax, capture)
        payload = os.urandom(1 << 20)

        def send():
            for _ in range(total // len(payload)):
                benchlib.write_all(master, payload)

        cpu0 = s.cpu() + (benchlib.cpu_seconds(socat.pid) if socat else 0)
        t0 = time.monotonic()
        sender = threading.Thread(target=send)
        sender.start()
        deadline = t0 + 600
        shown = benchlib.read_console(s.console, total, deadline)
        while os.path.getsize(capture) < total and time.monotonic() < deadline:
            time.sleep(0.001)
        elapsed = time.monotonic() - t0
        cpu = s.cpu() + (benchlib.cpu_seconds(socat.pid) if socat else 0) - cpu0
        complete = shown >= total and os.path.getsize(capture) >= total
        sender.join()
        s.stop()
        if socat:
            socat.terminate()
            socat.wait()
        server.stop()
    os.close(master)
    os.close(slave)
    return total / elapsed / 1e6, cpu / (total / (1 << 20)), complete


def burst_row(veltrax, mib):
    total = mib << 20
    ours, ours_cpu, ok1 = burst(veltrax, total, via_socat=False)
    ref, ref_cpu, ok2 = burst(veltrax, total, via_socat=True)
    flag = "" if ok1 and ok2 else "  INCOMPLETE"
    print(f"receive burst {mib} MiB: rfc2217 {ours:.1f} MB/s, socat pseudo-terminal {ref:.1f} MB/s, "
          f"ratio {ours / ref:.2f}x (goal >= 0.8){flag}", flush=True)
    print(f"receive burst CPU s/MiB: rfc2217 (Veltrax) {ours_cpu:.3f}, socat path (Veltrax + socat) {ref_cpu:.3f}, "
          f"ratio {ours_cpu / ref_cpu:.2f}x (goal <= 1)", flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--answer":
        xmodem.answer_frames(sys.argv[2], int(sys.argv[3]))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(xmodem.ROOT, "build"))
    ap.add_argument("--mib", type=int, default=2)
    ap.add_argument("--burst-mib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--only", nargs="*", default=["xmodem", "syscalls", "burst"])
    args = ap.parse_args()
    veltrax = os.path.abspath(os.path.join(args.build, "veltrax"))
    if not os.access(veltrax, os.X_OK):
        sys.exit(f"{veltrax} not found: build it first")
    for tool in (SER2NET, "/usr/bin/sx", "/usr/bin/socat", "/usr/bin/strace"):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing (apt-get install ser2net lrzsz socat)")
    if "xmodem" in args.only:
        xmodem_row(veltrax, args.mib, args.rounds)
    if "syscalls" in args.only:
        syscalls_row(veltrax, args.mib)
    if "burst" in args.only:
        burst_row(veltrax, args.burst_mib)


if __name__ == "__main__":
    main()
