#!/usr/bin/env python3
"""Latency, one byte at a time, p50 and p99 over N rounds:
  key  -> line:    a key typed on the console until its byte is at the far end;
  line -> screen:  a byte from the far end until it is on the console.
Subjects: Veltrax, picocom, and the bare pseudo-terminal floor (one byte
written to a pty master and read from its slave, no program between).

    python3 bench/latency.py [--rounds 1000] [--veltrax build/veltrax]
"""

import argparse
import os
import select
import tempfile
import time

import benchlib


def one_way(write_fd, read_fd, byte):
    t0 = time.perf_counter_ns()
    os.write(write_fd, byte)
    got = b""
    while not got:
        select.select([read_fd], [], [], 5.0)
        got = os.read(read_fd, 64)
    if got != byte:
        raise RuntimeError(f"expected {byte!r}, got {got!r}")
    return (time.perf_counter_ns() - t0) / 1000.0


def rounds(write_fd, read_fd, n):
    times = []
    for i in range(n):
        times.append(one_way(write_fd, read_fd, bytes([ord("a") + i % 26])))
    return sorted(times)


def measure(kind, n, veltrax):
    master, slave, path = benchlib.raw_pty()
    try:
        if kind == "floor":
            return rounds(master, slave, n), rounds(slave, master, n)
        with tempfile.TemporaryDirectory() as workdir:
            s = benchlib.start_subject(kind, path, workdir, veltrax)
            try:
                keys = rounds(s.console, master, n)
                screen = rounds(master, s.console, n)
            finally:
                s.stop()
            return keys, screen
    finally:
        os.close(master)
        os.close(slave)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    ap.add_argument("--only", nargs="*", default=["floor", "picocom", "veltrax"], help="subjects to run")
    args = ap.parse_args()
    print(f"latency over {args.rounds} rounds, microseconds")
    print(f"{'subject':10} {'key p50':>9} {'key p99':>9} {'rx p50':>9} {'rx p99':>9}")
    for kind in args.only:
        keys, screen = measure(kind, args.rounds, args.veltrax)
        p = benchlib.percentile
        print(f"{kind:10} {p(keys, 50):9.1f} {p(keys, 99):9.1f} {p(screen, 50):9.1f} {p(screen, 99):9.1f}")


if __name__ == "__main__":
    main()
