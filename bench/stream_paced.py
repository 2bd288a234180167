#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Streaming on a paced line: the far end sends at the byte rate of a
19200 bit/s line (1920 bytes a second, each byte written when its time
comes), as a serial line delivers text from a busy device, for a while;
Veltrax (capture file) and picocom (--logfile) in the same run.  Measures
each one's CPU seconds over the stream and its peak resident memory
(VmHWM), and checks that every byte reached the console and the capture
file.

Each round streams into both at once, each on a line of its own that gets
the same byte at the same moment (the one started and written first
changing from round to round), both on one processor (the next one each
round; --no-same-cpu leaves the placement to the kernel), so that both run
under the same load of the machine; the CPU ratio of each round is taken,
and the median of those ratios is the figure to judge (the medians of each
one's CPU seconds are shown too).  Peak memory depends on where the C
library lands at each start (the kernel maps the pages around each page
touched, and where those windows fall moves with the library's address),
so besides the rounds each program is started --starts more times for a
short stream, and the medians over all starts are compared.

    python3 bench/stream_paced.py [--seconds 10] [--rounds 3] [--starts 10] [--rate 1920]
                                  [--no-same-cpu] [--veltrax build/veltrax]
"""

import argparse
import os
import re
import statistics
import tempfile
import time

import benchlib


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def paced_send(masters, payload, rate, consoles):
    """Writes payload at `rate` bytes a second to every master, each byte
    when its time has come (those that fell due together in one write),
    reading the consoles meanwhile so that none backs up.  Returns the
    bytes each console showed."""
    shown = [0] * len(consoles)
    start = time.monotonic()
    sent = 0
    while sent < len(payload):
        due = min(len(payload), int((time.monotonic() - start) * rate) + 1)
        if due > sent:
            for master in masters:
                benchlib.write_all(master, payload[sent:due])
            sent = due
        for i, console in enumerate(consoles):
            shown[i] += benchlib.read_console_now(console)
        next_at = start + sent / rate
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return shown


def run_side_by_side(kinds, veltrax, workdir, seconds, rate, cpu=None):
    """Streams into each of kinds at once, each on a line of its own fed the
    same byte at the same moment, so that the machine's load of the moment
    falls on all alike.  {kind: (CPU seconds, VmHWM KiB, every byte shown
    and captured)}."""
    payload = bytes((32 + i % 95) for i in range(int(seconds * rate))).replace(b"~", b"\n")
    lines, subjects = [], []
    try:
        for kind in kinds:
            lines.append(benchlib.raw_pty())
            subjects.append(benchlib.start_subject(kind, lines[-1][2], workdir, veltrax,
                                                   capture=os.path.join(workdir, f"{kind}.cap"), cpu=cpu))
        cpu0 = [s.cpu() for s in subjects]
        shown = paced_send([line[0] for line in lines], payload, rate, [s.console for s in subjects])
        deadline = time.monotonic() + 10
        for i, s in enumerate(subjects):
            shown[i] += benchlib.read_console(s.console, len(payload) - shown[i], deadline)
        cpu = [s.cpu() - c for s, c in zip(subjects, cpu0)]
        hwm = [vm_hwm_kib(s.proc.pid) for s in subjects]
    finally:
        for s in subjects:
            s.stop()
        for master, slave, _ in lines:
            os.close(master)
            os.close(slave)
    result = {}
    for i, kind in enumerate(kinds):
        with open(os.path.join(workdir, f"{kind}.cap"), "rb") as f:
            captured = f.read()
        # picocom's log holds what it showed; Veltrax's capture exactly the bytes.
        result[kind] = (cpu[i], hwm[i], shown[i] >= len(payload) and captured.endswith(payload))
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--starts", type=int, default=10, help="further short starts of each, for peak memory")
    ap.add_argument("--rate", type=int, default=1920, help="bytes a second (19200 bit/s: 1920)")
    ap.add_argument("--same-cpu", action=argparse.BooleanOptionalAction, default=True,
                    help="run both programs of a round on one processor (the next one each round)")
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    args = ap.parse_args()
    kinds = ("veltrax", "picocom")
    cpu = {k: [] for k in kinds}
    hwm = {k: [] for k in kinds}
    ratios = []
    cpus = sorted(os.sched_getaffinity(0)) if args.same_cpu else []
    with tempfile.TemporaryDirectory() as workdir:
        for i in range(args.rounds + args.starts):
            seconds = args.seconds if i < args.rounds else 0.5
            order = kinds if i % 2 == 0 else tuple(reversed(kinds))
            cpu_here = cpus[i % len(cpus)] if cpus else None
            for kind, (c, h, whole) in run_side_by_side(order, args.veltrax, workdir, seconds, args.rate,
                                                        cpu_here).items():
                if not whole:
                    print(f"{kind}: INCOMPLETE: not every byte reached the console and the capture file")
                if i < args.rounds:
                    cpu[kind].append(c)
                hwm[kind].append(h)
            if i < args.rounds:
                ratios.append(cpu["veltrax"][-1] / max(cpu["picocom"][-1], 1e-9))
    print(f"paced stream, {args.rate} bytes/s for {args.seconds:g} s, median of {args.rounds} "
          f"(VmHWM: of {args.rounds + args.starts} starts)")
    print(f"{'subject':10} {'CPU s':>8} {'VmHWM KiB':>10}")
    for kind in kinds:
        print(f"{kind:10} {statistics.median(cpu[kind]):8.4f} {statistics.median(hwm[kind]):10.0f}")
    vh, ph = statistics.median(hwm["veltrax"]), statistics.median(hwm["picocom"])
    print(f"veltrax/picocom CPU {statistics.median(ratios):.3f}x (median of the rounds' ratios: "
          + " ".join(f"{r:.2f}" for r in ratios) + f"), VmHWM {vh / max(ph, 1):.2f}x")


if __name__ == "__main__":
    main()
