#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Idle cost: CPU seconds an idle terminal uses over a quiet period (default
10 s), Veltrax beside picocom.  Goal for Veltrax: at most 0.01 s.

    python3 bench/idle_cpu.py [--seconds 10] [--veltrax build/veltrax]
"""

import argparse
import os
import tempfile
import time

import benchlib


def idle(kind, seconds, veltrax):
    master, slave, path = benchlib.raw_pty()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            s = benchlib.start_subject(kind, path, workdir, veltrax)
            try:
                time.sleep(1.0)  # let start-up settle
                cpu0 = s.cpu()
                time.sleep(seconds)
                return s.cpu() - cpu0
            finally:
                s.stop()
    finally:
        os.close(master)
        os.close(slave)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    ap.add_argument("--only", nargs="*", default=["picocom", "veltrax"], help="subjects to run")
    args = ap.parse_args()
    print(f"idle CPU over {args.seconds:g} s")
    for kind in args.only:
        print(f"{kind:10} {idle(kind, args.seconds, args.veltrax):.5f} s")


if __name__ == "__main__":
    main()
