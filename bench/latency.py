#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Latency, one byte at a time, p50 and p99 over N rounds:
  key  -> line:    a key typed on the console until its byte is at the far end;
  line -> screen:  a byte from the far end until it is on the console.
Subjects: Veltrax, picocom, and the bare pseudo-terminal floor (one byte
written to a pty master and read from its slave, no program between), side
by side in one run, taking turns byte by byte.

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


class Pair:
    """One subject's console and line: (console-side fd, line-side fd) and
    what to stop at the end.  The floor is a bare pseudo-terminal."""

    def __init__(self, kind, veltrax, workdir):
        self.kind = kind
        self.master, self.slave, path = benchlib.raw_pty()
        self.subject = None
        if kind == "floor":
            self.console_end, self.line_end = self.master, self.slave
        else:
            self.subject = benchlib.start_subject(kind, path, workdir, veltrax)
            self.console_end, self.line_end = self.subject.console, self.master

    def close(self):
        if self.subject:
            self.subject.stop()
        os.close(self.master)
        os.close(self.slave)


def measure(kinds, n, veltrax):
    """{kind: (key times, screen times)}, sorted.  The subjects run side by
    side and take turns byte by byte, so that a change in the machine's load
    falls on all of them alike."""
    keys = {k: [] for k in kinds}
    screen = {k: [] for k in kinds}
    with tempfile.TemporaryDirectory() as workdir:
        pairs = []
        try:
            for kind in kinds:
                pairs.append(Pair(kind, veltrax, workdir))
            for i in range(n):
                byte = bytes([ord("a") + i % 26])
                for pair in pairs:
                    keys[pair.kind].append(one_way(pair.console_end, pair.line_end, byte))
            for i in range(n):
                byte = bytes([ord("a") + i % 26])
                for pair in pairs:
                    screen[pair.kind].append(one_way(pair.line_end, pair.console_end, byte))
        finally:
            for pair in pairs:
                pair.close()
    return {k: (sorted(keys[k]), sorted(screen[k])) for k in kinds}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    ap.add_argument("--only", nargs="*", default=["floor", "picocom", "veltrax"], help="subjects to run")
    args = ap.parse_args()
    print(f"latency over {args.rounds} rounds, microseconds")
    print(f"{'subject':10} {'key p50':>9} {'key p99':>9} {'rx p50':>9} {'rx p99':>9}")
    results = measure(args.only, args.rounds, args.veltrax)
    for kind in args.only:
        keys, screen = results[kind]
        p = benchlib.percentile
        print(f"{kind:10} {p(keys, 50):9.1f} {p(keys, 99):9.1f} {p(screen, 50):9.1f} {p(screen, 99):9.1f}")


if __name__ == "__main__":
    main()
