#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Latency, one byte at a time, p50 and p99 over N rounds:
  key  -> line:    a key typed on the console until its byte is at the far end;
  line -> screen:  a byte from the far end until it is on the console.
Subjects: Veltrax, picocom, and the floor (one byte written to one end of
the line and read from the other, no program between), side by side in one
run, taking turns byte by byte.

First on a pseudo-terminal line (the floor is one pty hop), then on a paced
line: a relay in a process of its own (xmodem.py's) that lets each byte
through only when a line of --paced-rate bytes a second would have carried
it, each subject on a relay of its own, the floor being the relay alone.

In each session every program measured runs on one processor, the same for
all of them, the relays on another and this script on the rest; the
processors change from one session to the next (--no-same-cpu leaves the
placement to the kernel).  Where a process lands -- its processor, how deeply that
one sleeps between bytes, whether the kernel worker that carries a
pseudo-terminal's bytes runs beside it -- otherwise moves one program's
times against another's for as long as they run, by more than the programs
differ.

Every subject is treated alike: each round starts with the next subject in
turn, and every other cycle of rounds takes them the other way round, so
that none always goes first or follows the same one; the first --warm-up
rounds are not counted.

    python3 bench/latency.py [--rounds 1000] [--sessions 1] [--paced-rate 1920] [--no-same-cpu]
                             [--veltrax build/veltrax]
"""

import argparse
import os
import select
import tempfile
import time

import benchlib
from xmodem import PacedLine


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
    what to stop at the end.  The floor has no program: its "console" is
    the line's near end.  With paced_rate the line is a paced relay."""

    def __init__(self, kind, veltrax, workdir, paced_rate=0, cpus=(None, None)):
        self.kind = kind
        self.subject = None
        self.relay = None
        self.fds = []
        if paced_rate:
            self.relay = PacedLine(workdir, f"{kind}-paced", paced_rate)
            if cpus[1] is not None:
                os.sched_setaffinity(self.relay.proc.pid, {cpus[1]})
            near = os.open(self.relay.a, os.O_RDWR | os.O_NOCTTY)
            far = os.open(self.relay.b, os.O_RDWR | os.O_NOCTTY)
            self.fds = [near, far]
            path, self.line_end = os.path.realpath(self.relay.a), far
        else:
            master, slave, path = benchlib.raw_pty()
            self.fds = [master, slave]
            near, self.line_end = slave, master
        if kind == "floor":
            self.console_end = near
        else:
            if paced_rate:
                os.close(self.fds.pop(0))  # the subject opens the near end itself
            self.subject = benchlib.start_subject(kind, path, workdir, veltrax, cpu=cpus[0])
            self.console_end = self.subject.console

    def close(self):
        if self.subject:
            self.subject.stop()
        for fd in self.fds:
            os.close(fd)
        if self.relay:
            self.relay.stop()


def turn_order(pairs, i):
    """The pairs in round i's order: each begins a round in turn, and every
    other cycle of rounds runs the other way round, so that each subject
    goes first, last and behind each of the others alike."""
    n = len(pairs)
    order = pairs if (i // n) % 2 == 0 else pairs[::-1]
    first = i % n
    return order[first:] + order[:first]


def take_turns(pairs, n, warm_up, direction):
    """n + warm_up rounds of one byte per pair, in turn_order.  Returns
    {kind: sorted times} of the counted rounds."""
    times = {pair.kind: [] for pair in pairs}
    for i in range(warm_up + n):
        byte = bytes([ord("a") + i % 26])
        for pair in turn_order(pairs, i):
            src, dst = (pair.console_end, pair.line_end) if direction == "key" else (pair.line_end, pair.console_end)
            t = one_way(src, dst, byte)
            if i >= warm_up:
                times[pair.kind].append(t)
    return {k: sorted(v) for k, v in times.items()}


def measure_once(kinds, n, warm_up, veltrax, paced_rate=0, cpus=(None, None)):
    """{kind: (key times, screen times)} of one start of every subject (and
    of every relay), the subjects side by side taking turns, so that a
    change in the machine's load falls on all of them alike.  With cpus
    (the programs' processor, the relays'), every program runs on the first,
    every relay on the second, and this script on the others where there
    are any."""
    mine = os.sched_getaffinity(0)
    rest = mine - set(cpus)
    if rest and rest != mine:
        os.sched_setaffinity(0, rest)
    try:
        with tempfile.TemporaryDirectory() as workdir:
            pairs = []
            try:
                for kind in kinds:
                    pairs.append(Pair(kind, veltrax, workdir, paced_rate, cpus))
                keys = take_turns(pairs, n, warm_up, "key")
                screen = take_turns(pairs, n, warm_up, "screen")
            finally:
                for pair in pairs:
                    pair.close()
    finally:
        os.sched_setaffinity(0, mine)
    return {k: (keys[k], screen[k]) for k in kinds}


def session_cpus(same_cpu):
    """(the programs' processor, the relays') of each session in turn, or
    [(None, None)] to leave the placement to the kernel (asked, or fewer
    than two processors)."""
    cpus = sorted(os.sched_getaffinity(0))
    if not same_cpu or len(cpus) < 2:
        return [(None, None)]
    # Every other processor first, so that neighbours (which may share a
    # core) do not follow one another; the relays on the one after.
    order = cpus[1::2] + cpus[0::2]
    return [(c, order[(i + 1) % len(order)]) for i, c in enumerate(order)]


def measure(kinds, n, warm_up, veltrax, paced_rate=0, sessions=1, same_cpu=True):
    """{kind: (key times, screen times)}, sorted, over `sessions` starts of
    every subject and relay with n / sessions rounds each, pooled.  Where a
    process lands (its processor, how deep that one sleeps between bytes)
    moves one subject's times against another's for as long as they run, by
    about as much as the programs differ: fresh starts spread that over the
    subjects alike instead of giving one run's placement to the verdict."""
    pooled = {k: ([], []) for k in kinds}
    per = max(1, n // sessions)
    cpus = session_cpus(same_cpu)
    for i in range(sessions):
        once = measure_once(kinds, per, warm_up, veltrax, paced_rate, cpus[i % len(cpus)])
        for k in kinds:
            pooled[k][0].extend(once[k][0])
            pooled[k][1].extend(once[k][1])
    return {k: (sorted(v[0]), sorted(v[1])) for k, v in pooled.items()}


def report(kinds, results):
    print(f"{'subject':10} {'key p50':>9} {'key p99':>9} {'rx p50':>9} {'rx p99':>9}")
    p = benchlib.percentile
    for kind in kinds:
        keys, screen = results[kind]
        print(f"{kind:10} {p(keys, 50):9.1f} {p(keys, 99):9.1f} {p(screen, 50):9.1f} {p(screen, 99):9.1f}",
              flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--warm-up", type=int, default=50, help="rounds at the start that are not counted")
    ap.add_argument("--paced-rate", type=int, default=1920, help="the paced line's bytes a second (0: no paced line)")
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    ap.add_argument("--only", nargs="*", default=["floor", "picocom", "veltrax"], help="subjects to run")
    ap.add_argument("--sessions", type=int, default=1,
                    help="fresh starts of every subject and relay, the rounds shared among them and pooled")
    ap.add_argument("--same-cpu", action=argparse.BooleanOptionalAction, default=True,
                    help="each session's programs on one processor, this script and the relays on the others")
    args = ap.parse_args()
    print(f"latency over {args.rounds} rounds in {args.sessions} sessions, microseconds")
    report(args.only, measure(args.only, args.rounds, args.warm_up, args.veltrax, 0, args.sessions, args.same_cpu))
    if args.paced_rate:
        print(f"paced line {args.paced_rate} bytes/s, latency over {args.rounds} rounds in {args.sessions} sessions,"
              " microseconds")
        report(args.only, measure(args.only, args.rounds, args.warm_up, args.veltrax, args.paced_rate, args.sessions,
                       args.same_cpu))


if __name__ == "__main__":
    main()
