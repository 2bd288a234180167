#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Receive burst: a large burst from the far end through the serial line,
timed until it is all on the console (and in the capture file, where there
is one).  Subjects in the same run: Veltrax with a capture file, picocom
with its log file, and `cat` of the same kind of pseudo-terminal onto a
console (the line's limit).  Prints throughput, CPU seconds per MiB and the
ratios against picocom.

    python3 bench/receive_burst.py [--mib 64] [--veltrax build/veltrax]
"""

import argparse
import os
import select
import tempfile
import threading
import time

import benchlib


def run(kind, total, veltrax):
    master, slave, path = benchlib.raw_pty()
    with tempfile.TemporaryDirectory() as workdir:
        capture = os.path.join(workdir, "capture.bin") if kind != "cat" else None
        s = benchlib.start_subject(kind, path, workdir, veltrax, capture)
        payload = os.urandom(1 << 20)
        chunks = total // len(payload)

        def send():
            for _ in range(chunks):
                view = memoryview(payload)
                while view:
                    view = view[os.write(master, view):]

        cpu0 = s.cpu()
        t0 = time.monotonic()
        sender = threading.Thread(target=send)
        sender.start()
        shown = 0
        deadline = t0 + 600
        while shown < total and time.monotonic() < deadline:
            r, _, _ = select.select([s.console], [], [], 1.0)
            if r:
                shown += len(os.read(s.console, 1 << 20))
        while capture and os.path.getsize(capture) < total and time.monotonic() < deadline:
            time.sleep(0.001)
        elapsed = time.monotonic() - t0
        cpu = s.cpu() - cpu0
        captured = os.path.getsize(capture) if capture else None
        sender.join()
        s.stop()
    os.close(master)
    os.close(slave)
    mib = total / (1 << 20)
    return {"kind": kind, "shown": shown, "captured": captured, "seconds": elapsed,
            "mb_s": total / elapsed / 1e6, "cpu_per_mib": cpu / mib}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    ap.add_argument("--only", nargs="*", default=["cat", "picocom", "veltrax"], help="subjects to run")
    args = ap.parse_args()
    total = args.mib << 20
    results = {kind: run(kind, total, args.veltrax) for kind in args.only}
    print(f"receive burst of {args.mib} MiB")
    print(f"{'subject':10} {'MB/s':>8} {'CPU s/MiB':>10} {'shown':>10} {'captured':>10}")
    for r in results.values():
        cap = "-" if r["captured"] is None else str(r["captured"])
        ok = "" if r["shown"] == total and r["captured"] in (None, total) else "  INCOMPLETE"
        print(f"{r['kind']:10} {r['mb_s']:8.1f} {r['cpu_per_mib']:10.4f} {r['shown']:10d} {cap:>10}{ok}")
    if not all(k in results for k in ("cat", "picocom", "veltrax")):
        return
    v, p, c = results["veltrax"], results["picocom"], results["cat"]
    print(f"veltrax/picocom throughput {v['mb_s'] / p['mb_s']:.2f}x (goal >= 4), "
          f"CPU per MiB {v['cpu_per_mib'] / p['cpu_per_mib']:.2f}x (goal <= 0.5)")
    print(f"veltrax/cat throughput {v['mb_s'] / c['mb_s']:.2f}x")


if __name__ == "__main__":
    main()
