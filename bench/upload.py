#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Binary upload (Alt-F) and text upload (Alt-A) of a large file to a far
end that reads as fast as it can, beside `cat FILE` into the same kind of pseudo-terminal as the
reference (the line's own limit), and `dd bs=64` (the same 64-byte reads
and writes as the upload's, and nothing else: the floor of 64-byte blocks).
Timed from the Enter that ends the file
name (for cat: from its start) until the last byte is at the far end; the
bytes are checked.  The text upload sends a file of lines with CR LF ends,
each of which goes out as one CR (CPU per MiB of the file).  Prints times,
the ratios and CPU seconds per MiB.

    python3 bench/upload.py [--mib 16] [--rounds 3] [--veltrax build/veltrax]
"""

import argparse
import hashlib
import os
import select
import subprocess
import tempfile
import time

import benchlib


def read_far_end(master, total, deadline):
    """Reads total bytes from the far end; returns (count, sha256)."""
    digest = hashlib.sha256()
    got = 0
    while got < total and time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 1.0)
        if r:
            chunk = os.read(master, 1 << 20)
            got += len(chunk)
            digest.update(chunk)
    return got, digest.hexdigest()


def run_veltrax(veltrax, workdir, name, total, key=b"\x1bf"):
    """Alt-F (or the key given) with the file name; total: the bytes the
    far end is to get."""
    master, slave, path = benchlib.raw_pty()
    s = benchlib.start_subject("veltrax", path, workdir, veltrax)
    try:
        os.write(s.console, key)
        s.wait_for(b"Enter file name: ")
        cpu0 = s.cpu()
        t0 = time.monotonic()
        os.write(s.console, name.encode() + b"\r")
        got, sha = read_far_end(master, total, t0 + 600)
        elapsed = time.monotonic() - t0
        cpu = s.cpu() - cpu0
    finally:
        s.stop()
        os.close(master)
        os.close(slave)
    return got, sha, elapsed, cpu


def run_copy(argv, total):
    """cat (large writes: the line's own limit) or dd with 64-byte blocks
    (the same reads and writes as the upload makes, and nothing else)."""
    master, slave, path = benchlib.raw_pty()
    try:
        with open(path, "wb", buffering=0) as line:
            t0 = time.monotonic()
            proc = subprocess.Popen(argv, stdout=line, stderr=subprocess.DEVNULL)
            got, sha = read_far_end(master, total, t0 + 600)
            elapsed = time.monotonic() - t0
            _, _, usage = os.wait4(proc.pid, 0)
        cpu = usage.ru_utime + usage.ru_stime
    finally:
        os.close(master)
        os.close(slave)
    return got, sha, elapsed, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3, help="runs of each; the best time is reported")
    ap.add_argument("--veltrax", default=benchlib.default_veltrax())
    args = ap.parse_args()
    total = args.mib << 20
    mib = total / (1 << 20)

    with tempfile.TemporaryDirectory() as workdir:
        name = "upload.bin"
        file_path = os.path.join(workdir, name)
        data = os.urandom(total)
        with open(file_path, "wb") as f:
            f.write(data)
        want = hashlib.sha256(data).hexdigest()
        # The text file: lines of printable bytes with CR LF ends, as long
        # as the binary one; on the line each end is one CR.
        text_name = "upload.txt"
        line_bytes = bytes(range(32, 127))
        lines = bytearray()
        while len(lines) < total:
            lines += line_bytes[: 20 + len(lines) % 70] + b"\r\n"
        text = bytes(lines[:total - 2]) + b"\r\n" if total > 2 else bytes(lines[:total])
        with open(os.path.join(workdir, text_name), "wb") as f:
            f.write(text)
        text_sent = text.replace(b"\r\n", b"\r")
        text_want = hashlib.sha256(text_sent).hexdigest()

        results = {}
        copies = {"cat": ["cat", file_path], "dd64": ["dd", f"if={file_path}", "bs=64"]}
        for kind in ("cat", "dd64", "veltrax", "text"):
            best = None
            for _ in range(args.rounds):
                expected, expected_sha = total, want
                if kind in copies:
                    r = run_copy(copies[kind], total)
                elif kind == "veltrax":
                    r = run_veltrax(args.veltrax, workdir, name, total)
                else:
                    expected, expected_sha = len(text_sent), text_want
                    r = run_veltrax(args.veltrax, workdir, text_name, expected, key=b"\x1ba")
                got, sha, elapsed, cpu = r
                if got != expected or sha != expected_sha:
                    print(f"{kind}: INCOMPLETE OR CHANGED: {got} of {expected} bytes, "
                          f"{'same' if sha == expected_sha else 'different'} bytes")
                if best is None or elapsed < best[2]:
                    best = r
            results[kind] = best

    print(f"binary upload (veltrax) and text upload (text) of {args.mib} MiB, best of {args.rounds}")
    print(f"{'subject':10} {'seconds':>8} {'MB/s':>8} {'CPU s':>8} {'CPU s/MiB':>10}")
    for kind, (got, sha, elapsed, cpu) in results.items():
        print(f"{kind:10} {elapsed:8.2f} {total / elapsed / 1e6:8.1f} {cpu:8.2f} {cpu / mib:10.4f}")
    v, c, d = results["veltrax"], results["cat"], results["dd64"]
    print(f"veltrax/cat time {v[2] / c[2]:.2f}x, CPU per MiB {v[3] / max(c[3], 1e-9):.2f}x")
    print(f"veltrax/dd64 time {v[2] / d[2]:.2f}x, CPU per MiB {v[3] / max(d[3], 1e-9):.2f}x")


if __name__ == "__main__":
    main()
