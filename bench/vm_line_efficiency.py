#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Line efficiency on a real UART driver, run by hand:

    bench/vm_line_efficiency.py [--build DIR] [--kib 32]

Boots the QEMU guest of the vm test tier (tests/vm/vmrig.py; needs
qemu-system-x86, a kernel image in /boot readable by this user, and
busybox-static) and measures, on the guest's 16550A (/dev/ttyS1, 8250
driver) at 19200 bit/s:

1. Whether the emulated UART paces bytes at the bit rate: the time for a
   block to cross the line at 300 and at 19200 bit/s in each direction,
   beside the time the bit rate would take.
2. XModem receive (Alt-R, from the host's sx) of a random file: Veltrax's
   time from the Enter that ends its file-name prompt to its success line;
   reference: lrzsz's `rx -X` receiving the same file in the guest on the
   same port (from its start to its end).  In both, sx is already waiting
   when the receiver starts, so the first NAK starts the transfer.
3. Binary upload (Alt-F) of a random file: from the Enter to the last byte
   at the far end; reference: `cat` of the same file onto the port in the
   guest.

Each throughput is printed as bytes per second, as a fraction of the line's
byte rate (19200 bit/s at 10 bits a character: 1920 bytes/s) and as a ratio
to its reference.  The fraction of the byte rate is only meaningful when
step 1 finds the UART paced; otherwise the ratio to the reference is the
figure to watch.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "vm"))
import vmrig  # noqa: E402
import vm_tests  # noqa: E402

LINE_BYTES_PER_SECOND = 19200 / 10


def pacing(vm, count=600):
    rows = []
    for rate in (300, 19200):
        vm.sh(f"stty -F /dev/ttyS1 {rate} raw -echo clocal cs8 -parenb -cstopb; "
              f"head -c {count} /dev/zero | tr '\\0' x > /tmp/block")
        vm.port.skip_all()
        began = time.monotonic()
        vm.sh("cat /tmp/block > /dev/ttyS1", timeout=120)
        got = vm.port.take(count, 120)
        out_s = time.monotonic() - began
        vm.sh(f"rm -f /tmp/in; (dd if=/dev/ttyS1 bs=1 count={count} of=/tmp/in 2>/dev/null &); sleep 0.3")
        began = time.monotonic()
        vm.port.write(b"y" * count)
        vm.sh(f"n=0; while [ $(stat -c %s /tmp/in) -lt {count} ] && [ $n -lt 1200 ]; do usleep 20000; "
              "n=$((n+1)); done", timeout=60)
        in_s = time.monotonic() - began
        rows.append((rate, len(got), out_s, in_s, count * 10 / rate))
    return rows


def sx_waiting(vm, data):
    """sx started on the port before the receiver, so that the receiver's
    first NAK starts the transfer (a sender started after it would wait
    for the next NAK, 10 s later, and the figure would be that wait)."""
    src = os.path.join(vm.workdir, "send.bin")
    with open(src, "wb") as f:
        f.write(data)
    vm.port.skip_all()
    vm.port.pause()
    return subprocess.Popen(["sx", "-q", src], stdin=vm.port.fd, stdout=vm.port.fd, stderr=subprocess.DEVNULL)


def sx_done(vm, sx):
    try:
        if sx.wait(timeout=600) != 0:
            raise SystemExit(f"sx ended with {sx.returncode}")
    finally:
        vm.port.resume()


def check_received(vm, path, data):
    got = vm.fetch(path, 120)
    if got != data + b"\x1a" * (-len(data) % 128):
        raise SystemExit(f"XModem: {path} holds {len(got)} bytes that differ from the {len(data)} sent")


def xmodem(vm, data):
    before = vm_tests.start(vm, "COM1:19200,N,8,1")
    vm_tests.wait_ready(vm)
    vm.console.write(vm_tests.ALT_R)
    vm.console.expect("Enter receive filename: ", 20)
    sx = sx_waiting(vm, data)
    began = time.monotonic()
    vm.console.write("recv.bin\r")
    vm.console.expect(re.compile(rb"recv\.bin received successfully\. *\r+\n"), 600)
    seconds = time.monotonic() - began
    sx_done(vm, sx)
    vm_tests.exit_and_check(vm, before)
    check_received(vm, "/tmp/recv.bin", data)
    # Reference: lrzsz's own receiver, rx -X, in the guest on the same port,
    # from its start to its end.
    vm.sh("stty -F /dev/ttyS1 19200 raw -echo clocal cs8 -parenb -cstopb; cd /tmp; rm -f ref.bin /tmp/rx.rc")
    sx = sx_waiting(vm, data)
    began = time.monotonic()
    vm.sh("cd /tmp; rx -X -q ref.bin </dev/ttyS1 >/dev/ttyS1 2>/dev/null; echo $? >/tmp/rx.rc", timeout=600)
    reference = time.monotonic() - began
    sx_done(vm, sx)
    vm.sh("[ \"$(cat /tmp/rx.rc)\" = 0 ]", timeout=30)
    check_received(vm, "/tmp/ref.bin", data)
    return seconds, reference


def upload(vm, data):
    vm.put("/tmp/up.bin", data)
    before = vm_tests.start(vm, "COM1:19200,N,8,1")
    vm_tests.wait_ready(vm)
    vm.console.write("\x1bf")
    vm.console.expect("Enter file name: ", 20)
    vm.port.skip_all()
    began = time.monotonic()
    vm.console.write("/tmp/up.bin\r")
    got = vm.port.take(len(data), 300)
    seconds = time.monotonic() - began
    if got != data:
        raise SystemExit(f"upload: {len(got)} of {len(data)} bytes arrived, or they differ")
    vm_tests.exit_and_check(vm, before)
    vm.sh("stty -F /dev/ttyS1 19200 raw -echo clocal cs8 -parenb -cstopb")
    vm.port.skip_all()
    began = time.monotonic()
    vm.sh("cat /tmp/up.bin > /dev/ttyS1", timeout=300)
    vm.port.take(len(data), 300)
    return seconds, time.monotonic() - began


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--kib", type=int, default=32)
    args = ap.parse_args()
    veltrax = os.path.join(args.build, "veltrax")
    probe = os.path.join(args.build, "tests", "vm_modem_probe")
    work = tempfile.mkdtemp(prefix="vtbench-")
    data = random.Random(19200).randbytes(args.kib * 1024)
    try:
        extra = [("/bin/modem_probe", probe), ("/bin/rx", shutil.which("rx"))]
        with vmrig.Vm(veltrax, work, max_seconds=900, extra=extra) as vm:
            print("UART pacing (600 bytes, 16550A, 8250 driver):")
            print("| bit/s | guest->host s | host->guest s | at the bit rate s |")
            print("|---|---|---|---|")
            paced = False
            for rate, _, out_s, in_s, wire in pacing(vm):
                print(f"| {rate} | {out_s:.3f} | {in_s:.3f} | {wire:.3f} |")
                if rate == 300:
                    paced = out_s > 0.8 * wire and in_s > 0.8 * wire
            print("The emulated UART " + ("paces bytes at the bit rate." if paced else
                                          "does not pace bytes at the bit rate: bytes cross as fast as the "
                                          "emulation runs, so fractions of the line rate above 1 are possible "
                                          "and the goals (95% XModem, 99% upload) do not apply."))
            x_s, x_ref = xmodem(vm, data)
            u_s, u_ref = upload(vm, data)
    except vmrig.Unavailable as e:
        print(f"skipped: {e}")
        return 0
    n = len(data)
    print()
    print(f"| transfer at 19200 bit/s, {args.kib} KiB | Veltrax s | B/s | of line byte rate | reference s | ratio |")
    print("|---|---|---|---|---|---|")
    for name, s, ref, ref_name in (("XModem receive (sx -> Alt-R)", x_s, x_ref, "rx -X"),
                                   ("binary upload (Alt-F)", u_s, u_ref, "cat")):
        print(f"| {name} | {s:.2f} | {n / s:.0f} | {n / s / LINE_BYTES_PER_SECOND:.2f} | "
              f"{ref:.2f} ({ref_name}) | {s / ref:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
