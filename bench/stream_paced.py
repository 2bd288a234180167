#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Streaming on a paced line: the far end sends at the byte rate of a
19200 bit/s line (1920 bytes a second, each byte written when its time
comes), as a serial line delivers text from a busy device, for a while;
Veltrax (capture file) and picocom (--logfile) take turns on the same kind
of line in the same run.  Measures each one's CPU seconds over the stream
and its peak resident memory (VmHWM), and checks that every byte reached
the console and the capture file.  Rounds alternate the two; the median
of each figure is reported (a library's pages that are resident depend on
where it was loaded, which differs from start to start).

    python3 bench/stream_paced.py [--seconds 10] [--rounds 3] [--rate 1920]
                                  [--veltrax build/veltrax]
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


def paced_send(master, payload, rate, console):
    """Writes payload at `rate` bytes a second, each byte when its time has
    come (those that fell due together in one write), reading the console
    meanwhile so that it never backs up.  Returns the bytes shown."""
    shown = 0
    start = time.monotonic()
    sent = 0
    while sent < len(payload):
        due = min(len(payload), int((time.monotonic() - start) * rate) + 1)
        if due > sent:
            benchlib.write_all(master, payload[sent:due])
            sent = due
        shown += benchlib.read_console_now(console)
        next_at = start + sent / rate
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return shown


def run_one(kind, veltrax, workdir, seconds, rate):
    master, slave, path = benchlib.raw_pty()
    capture = os.path.join(workdir, f"{kind}.cap")
    s = benchlib.start_subject(kind, path, workdir, veltrax, capture=capture)
    try:
        payload = bytes((32 + i % 95) for i in range(int(seconds * rate)))
        payload = payload.replace(b"~", b"\n")
        cpu0 = s.cpu()
        shown = paced_send(master, payload, rate, s.console)
        shown += benchlib.read_console(s.console, len(payload) - shown, time.monotonic() + 10)
        cpu = s.cpu() - cpu0
        hwm = vm_hwm_kib(s.proc.pid)
    finally:
        s.stop()
        os.close(master)
        os.close(slave)
    with open(capture, "rb") as f:
        captured = f.read()
    # picocom's log holds what it showed; Veltrax's capture exactly the bytes.
    whole = shown >= len(payload) and captured.endswith(payload)
    return cpu, hwm, whole


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rate", type=int, default=1920, help="bytes a second (19200 bit/s: 1920)")
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    args = ap.parse_args()
    kinds = ("veltrax", "picocom")
    cpu = {k: [] for k in kinds}
    hwm = {k: [] for k in kinds}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.rounds):
            for kind in kinds:
                c, h, whole = run_one(kind, args.veltrax, workdir, args.seconds, args.rate)
                if not whole:
                    print(f"{kind}: INCOMPLETE: not every byte reached the console and the capture file")
                cpu[kind].append(c)
                hwm[kind].append(h)
    print(f"paced stream, {args.rate} bytes/s for {args.seconds:g} s, median of {args.rounds}")
    print(f"{'subject':10} {'CPU s':>8} {'VmHWM KiB':>10}")
    for kind in kinds:
        print(f"{kind:10} {statistics.median(cpu[kind]):8.4f} {statistics.median(hwm[kind]):10.0f}")
    v, p = statistics.median(cpu["veltrax"]), statistics.median(cpu["picocom"])
    vh, ph = statistics.median(hwm["veltrax"]), statistics.median(hwm["picocom"])
    print(f"veltrax/picocom CPU {v / max(p, 1e-9):.2f}x, VmHWM {vh / max(ph, 1):.2f}x")


if __name__ == "__main__":
    main()
