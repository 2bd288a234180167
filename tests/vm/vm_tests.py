#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Veltrax on real Linux serial drivers, in a QEMU guest (see vmrig.py).

    vm_tests.py --veltrax BIN --probe BIN --ports BIN --work DIR TEST
    vm_tests.py --list          (the names of the tests, one a line)

Each test boots a VM of its own and kills it at its end.  The host plays
the far end of the line (the guest UART's or the USB adapter's pty) and the
user at the console (the pty of the guest's /dev/ttyS2, Veltrax's standard
streams); the guest's control shell starts Veltrax and reads back what the
kernel's drivers hold (stty, /proc/tty/driver/serial, dmesg).

Exit codes: 0 passed, 1 failed, 77 skipped (QEMU, kernel or busybox
missing).  Findings worth knowing (what the FTDI driver does with each
format) are printed.
"""

import argparse
import atexit
import fcntl
import glob
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmrig  # noqa: E402

RATES = [300, 1200, 2400, 4800, 9600, 19200]
FORMATS = [(d, p, s) for d in (5, 6, 7, 8) for p in "NOEMS" for s in (1, 2)]
READY = "Alt-X will end this program"
ALT_X = "\x1bx"
ALT_R = "\x1br"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ------------------------------------------------------------ guest helpers

def line_settings(vm, device):
    """What the driver holds for device: (rate, data bits, parity letter,
    stop bits), from stty."""
    out = vm.sh(f"stty -a -F {device} 2>/dev/null")
    words = set(re.findall(r"-?[a-z0-9]+", out))
    rate = int(re.search(r"speed (\d+) baud", out).group(1))
    data = next(int(w[2]) for w in ("cs5", "cs6", "cs7", "cs8") if w in words)
    if "parenb" not in words:
        parity = "N"
    elif "cmspar" in words:
        parity = "M" if "parodd" in words else "S"
    else:
        parity = "O" if "parodd" in words else "E"
    return rate, data, parity, 2 if "cstopb" in words else 1


def console_settings(vm):
    return vm.sh("stty -g -F /dev/ttyS2").strip()


def start(vm, settings, device="/dev/ttyS1", capture=None, env=""):
    """Starts Veltrax in the guest on its console ttyS2 with COM1 mapped to
    device; returns the console's settings from before the start."""
    before = console_settings(vm)
    vm.console.skip_all()
    args = settings + (f" {capture}" if capture else "")
    vm.sh(f"cd /tmp && VELTRAX_COM1={device} {env} setsid -c /bin/veltrax {args} "
          f"</dev/ttyS2 >/dev/ttyS2 2>&1 & echo $! >/tmp/vpid")
    return before


def wait_ready(vm, timeout=60):
    # CR LF, or CR CR LF when the line went out as the console left cooked mode.
    vm.console.expect(re.compile(re.escape(READY.encode()) + rb"\r\r?\n"), timeout)
    wait_raw(vm)


def wait_raw(vm, timeout=30):
    """Until the keyboard has the console out of canonical mode."""
    deadline = time.monotonic() + timeout
    while "-icanon" not in vm.sh("stty -a -F /dev/ttyS2"):
        if time.monotonic() > deadline:
            raise Failure("the console never left canonical mode")
        time.sleep(0.1)


def wait_exit(vm, timeout=30):
    """Waits for Veltrax to end; returns its exit code."""
    tenths = int(timeout * 10)
    out = vm.sh("P=$(cat /tmp/vpid); n=0; "
                "while [ -e /proc/$P ] && ! grep -q '^[0-9]* ([^)]*) Z' /proc/$P/stat 2>/dev/null "
                f"&& [ $n -lt {tenths} ]; do usleep 100000; n=$((n+1)); done; "
                "if [ -e /proc/$P ] && ! grep -q ') Z' /proc/$P/stat; then echo still-running; kill -9 $P; fi; "
                "wait $P; echo rc=$?", timeout=timeout + 30)
    check("still-running" not in out, f"Veltrax did not end within {timeout} s")
    return int(re.search(r"rc=(\d+)", out).group(1))


def exit_and_check(vm, before):
    """Alt-X, y: exit code 0 and the console exactly as before."""
    vm.console.write(ALT_X)
    vm.console.expect("Exit to DOS? ", 20)
    vm.console.write("y\r")
    rc = wait_exit(vm)
    check(rc == 0, f"exit code {rc} after Alt-X")
    after = console_settings(vm)
    check(after == before, f"console settings not restored: before {before}, after {after}")


def cpu_ticks(vm):
    """(CPU clock ticks Veltrax has used, guest uptime in seconds)."""
    out = vm.sh("cat /proc/$(cat /tmp/vpid)/stat; cat /proc/uptime")
    stat, uptime = out.strip().splitlines()[-2:]
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), float(uptime.split()[0])


def expect_no_spin(vm, span=3.0):
    """Veltrax uses next to no CPU over span seconds (guest time); a
    program that spins would use nearly all of it."""
    t0, u0 = cpu_ticks(vm)
    time.sleep(span)
    t1, u1 = cpu_ticks(vm)
    used = (t1 - t0) / 100.0
    check(used < 0.25 * (u1 - u0), f"Veltrax used {used:.2f} s of CPU in {u1 - u0:.2f} s while it waited")
    return used, u1 - u0


def masked(data, bits):
    return bytes(b & ((1 << bits) - 1) for b in data)


def roundtrip(vm, line, data_bits, tag):
    """Bytes from the far end reach the screen unchanged, and typed keys
    reach the far end."""
    sample = masked(bytes(range(0x20, 0x7f)) + bytes([0, 7, 9, 0x1b, 0x80, 0xff]), data_bits)
    line.skip_all()
    line.write(sample)
    got = vm.console.take(len(sample), 20)
    check(got == sample, f"{tag}: screen showed {got!r}, sent {sample!r}")
    vm.console.write("kQ7")
    got = line.take(3, 20)
    check(masked(got, data_bits) == masked(b"kQ7", data_bits), f"{tag}: the line got {got!r} for keys kQ7")


def settings_text(rate, fmt, com="COM1"):
    d, p, s = fmt
    return f"{com}:{rate},{p},{d},{s}"


# ------------------------------------------------------------------- tests

def uart_line_formats(vm, args):
    """Every character format on the 16550A (5-8 data bits, N/O/E/M/S, 1/2
    stop bits), the bit rates taken in turn so that every rate is seen with
    several formats: the 8250 driver holds what was asked, bytes arrive."""
    # Every format, the rates taken in turn; and each rate also at 8N1 and 7E2.
    cases = [(RATES[i % len(RATES)], fmt) for i, fmt in enumerate(FORMATS)]
    cases += [(rate, fmt) for rate in RATES for fmt in ((8, "N", 1), (7, "E", 2))]
    for rate, fmt in cases:
        settings = settings_text(rate, fmt)
        before = start(vm, settings)
        wait_ready(vm)
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (rate, *fmt), f"{settings}: the driver holds {held}")
        roundtrip(vm, vm.port, fmt[0], settings)
        exit_and_check(vm, before)


def ftdi_line_formats(vm, args):
    """Every format on the FTDI adapter: what it takes and what it refuses,
    and what Veltrax can see of it.  A start either fails with the line
    characteristics message (and only where the driver visibly changed the
    settings), or runs with the driver holding what was asked and bytes
    flowing.  Where the driver logs a failure but holds the settings, the
    kernel gives Veltrax no sign; those are listed."""
    table = []
    for i, fmt in enumerate(FORMATS):
        rate = RATES[i % len(RATES)]
        settings = settings_text(rate, fmt)
        # Back to 8N1 first, so that the log holds only what this format caused.
        vm.sh("stty -F /dev/ttyUSB0 9600 cs8 -parenb -parodd -cmspar -cstopb; dmesg -c >/dev/null")
        before = start(vm, settings, "/dev/ttyUSB0")
        m = vm.console.expect(re.compile(rb"(Alt-X will end this program\r\r?\n|Port setup error)"), 60)
        log = vm.sh("dmesg -c | grep -o 'ftdi_sio.*' || true").strip()
        if m.group(1) == b"Port setup error":
            shown = bytes(vm.console.data[-400:])
            rc = wait_exit(vm)
            check(rc == 1, f"{settings}: refused, exit code {rc}")
            check(b"Line characteristics error" in shown, f"{settings}: refused with {shown!r}")
            check("not supported" in log, f"{settings}: refused although the driver said nothing: {log!r}")
            check(console_settings(vm) == before, f"{settings}: console not restored after the refusal")
            table.append((settings, "refused: Line characteristics error", log))
            continue
        wait_raw(vm)
        held = line_settings(vm, "/dev/ttyUSB0")
        check(held == (rate, *fmt), f"{settings}: Veltrax runs but the driver holds {held}")
        check("not supported" not in log, f"{settings}: the driver changed the format and Veltrax went on: {log!r}")
        roundtrip(vm, vm.usb, fmt[0], settings)
        exit_and_check(vm, before)
        table.append((settings, "runs", log))
    print("FTDI adapter (ftdi_sio on QEMU usb-serial), format by format:")
    for settings, outcome, log in table:
        print(f"  {settings:20} {outcome:40} {log.replace(chr(10), ' | ')}")
    silent = [settings for settings, outcome, log in table if outcome == "runs" and "FAILED" in log]
    print("The kernel gives no sign (termios holds the format, only the log says FAILED) for: "
          + (", ".join(silent) or "none"))


def uart_modem_lines(vm, args):
    """DTR and RTS on the 16550A follow the modem-control (46h) and
    control-block (53h) requests, as the 8250 driver reports them."""
    steps = [("m00fe", {"RTS"}), ("m00fd", set()), ("m01ff", {"DTR"}), ("m02ff", {"DTR", "RTS"}),
             ("m00fc", set()), ("m03ff", {"DTR", "RTS"}), ("m01fd", {"DTR"}), ("m02fe", {"RTS"}),
             ("d0140", {"DTR", "RTS"}), ("d0040", {"RTS"}), ("d0100", {"DTR"}), ("d0140", {"DTR", "RTS"})]
    out = vm.sh("/bin/modem_probe /dev/ttyS1 1 " + " ".join(s for s, _ in steps))
    lines = out.strip().splitlines()
    check(len(lines) == len(steps) + 1, f"probe printed {out!r}")

    def signals(text):
        return set(re.search(r"lines=(\S*)", text).group(1).split("|")) & {"DTR", "RTS"}

    check(signals(lines[0]) == {"DTR", "RTS"}, f"after the open: {lines[0]}")
    for (step, want), got in zip(steps, lines[1:]):
        check("rc=0" in got, f"{step}: {got}")
        check(signals(got) == want, f"{step}: wanted {sorted(want)}, the UART has: {got}")
    # Veltrax itself raises both.
    before = start(vm, "COM1:9600,N,8,1")
    wait_ready(vm)
    uart = vm.sh("grep '^1:' /proc/tty/driver/serial")
    check("DTR" in uart and "RTS" in uart, f"while Veltrax runs: {uart}")
    exit_and_check(vm, before)


def uart_burst_capture(vm, args):
    """A burst at 19200 bit/s with capture on: every byte on the screen and
    in the capture file."""
    before = start(vm, "COM1:19200,N,8,1", capture="/tmp/cap.bin")
    wait_ready(vm)
    burst = random.Random(1911).randbytes(192 * 1024)
    vm.port.write(burst)
    got = vm.console.take(len(burst), 120)
    check(got == burst, f"screen: {len(got)} of {len(burst)} bytes, first difference at "
          f"{next((i for i, (a, b) in enumerate(zip(got, burst)) if a != b), min(len(got), len(burst)))}")
    exit_and_check(vm, before)
    captured = vm.fetch("/tmp/cap.bin", 120)
    check(captured == burst, f"capture file: {len(captured)} bytes, differs from the burst")


def xmodem_receive(vm, line, device, settings, data, name):
    """Alt-R from the host's sx over line; checks the transfer runs at 8N1
    on the driver, and returns (seconds from the name's Enter to the success
    line, received bytes)."""
    vm.console.write(ALT_R)
    vm.console.expect("Enter receive filename: ", 20)
    line.skip_all()
    start_time = time.monotonic()
    vm.console.write(f"{name}\r")
    line.expect(b"\x15", 30)  # the receiver's first NAK
    held = line_settings(vm, device)
    rate = int(settings.split(":")[1].split(",")[0])
    check(held == (rate, 8, "N", 1), f"{settings}: during the transfer the driver holds {held}, not {rate} 8N1")
    src = os.path.join(vm.workdir, "send.bin")
    with open(src, "wb") as f:
        f.write(data)
    line.pause()
    try:
        sx = subprocess.run(["sx", "-q", src], stdin=line.fd, stdout=line.fd, stderr=subprocess.PIPE,
                            timeout=240)
    finally:
        line.resume()
    check(sx.returncode == 0, f"sx ended with {sx.returncode}: {sx.stderr[-300:]!r}")
    vm.console.expect(re.compile(re.escape(name.encode()) + rb" received successfully\. *\r+\n"), 60)
    elapsed = time.monotonic() - start_time
    got = vm.fetch(f"/tmp/{name}", 120)
    padded = data + b"\x1a" * (-len(data) % 128)
    check(got == padded, f"{settings}: received file of {len(got)} bytes differs from the {len(data)} sent")
    return elapsed, got


def uart_xmodem(vm, args):
    """XModem receive from sx through the 16550A at 19200,N,8,1 and at
    2400,E,7,1: 8N1 on the driver during the transfer, the terminal's
    settings back afterwards, the file intact."""
    for settings, rate, fmt in (("COM1:19200,N,8,1", 19200, (8, "N", 1)), ("COM1:2400,E,7,1", 2400, (7, "E", 1))):
        before = start(vm, settings)
        wait_ready(vm)
        data = random.Random(rate).randbytes(40 * 1024 + 77)
        xmodem_receive(vm, vm.port, "/dev/ttyS1", settings, data, "recv.bin")
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (rate, *fmt), f"{settings}: after the transfer the driver holds {held}")
        roundtrip(vm, vm.port, fmt[0], settings + " after XModem")
        exit_and_check(vm, before)


class HeldFarEnd:
    """The far end of the guest's UART on a UNIX stream socket QEMU serves
    (-serial unix:PATH,server=on): each byte QEMU's 16550A sends is a
    socket buffer of its own, so the socket holds only a few hundred of
    them, and the guest's transmitter is held while it is full (QEMU
    writes again once the socket has room) -- the guest's queue then goes
    at the pace this end reads.  A thread reads what comes until `stop_at`
    bytes have come, then nothing until told to read `per_second` bytes a
    second, one at a time."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="vtfar-")
        self.path = os.path.join(self._dir, "port")
        self.serial_arg = f"unix:{self.path},server=on,wait=off"
        self.sock = None
        self.count = 0
        self.stop_at = None
        self.per_second = 0
        self._end = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self._thread.start()

    def _run(self):
        while not self._end.is_set():
            held = self.stop_at is not None and self.count >= self.stop_at
            if held and not self.per_second:
                time.sleep(0.01)
                continue
            if select.select([self.sock], [], [], 0.05)[0]:
                got = self.sock.recv(1 if held else 65536)
                if not got:
                    return
                self.count += len(got)
            if held:
                time.sleep(1 / self.per_second)

    def close(self):
        self._end.set()
        if self._thread.is_alive():
            self._thread.join(5)
        if self.sock:
            self.sock.close()
        shutil.rmtree(self._dir, True)


def uart_state(vm):
    """(whether the driver holds parity, bytes the UART has sent), read in
    that order at one go."""
    out = vm.sh("stty -a -F /dev/ttyS1; grep '^1:' /proc/tty/driver/serial")
    return re.search(r"(^|\s)parenb\b", out) is not None, int(re.search(r"tx:(\d+)", out).group(1))


def uart_drain_before_format(vm, args):
    """An upload at 19200,E,7,1 whose last few hundred bytes wait in the
    driver's queue for a far end that has stopped reading, then Alt-R:
    while the far end takes them at 350 bytes a second (QEMU refills the
    socket a couple of hundred bytes at a time, so the queue shrinks in
    steps over more than a second), XModem's 8N1 waits until the upload's
    last byte has left the UART."""
    far = args.far_end
    far.connect()
    size = 16 * 1024
    # What the far end leaves unread: more than the socket, QEMU and the
    # UART's FIFO hold (some 290 bytes), less than those and the driver's
    # queue (which Veltrax keeps within 512 bytes) -- so that the upload
    # ends with some 400 bytes held in the queue.
    far.stop_at = size - 700
    vm.sh(f"head -c {size} /dev/zero | tr '\\0' u >/tmp/up.bin")
    start(vm, "COM1:19200,E,7,1")
    wait_ready(vm)
    _, sent_before = uart_state(vm)
    vm.console.write("\x1bf")
    vm.console.expect("Enter file name: ", 20)
    vm.console.write("up.bin\r")
    deadline = time.monotonic() + 120
    while "up.bin" in vm.sh("ls -l /proc/$(cat /tmp/vpid)/fd"):  # until the upload closes its file
        check(time.monotonic() < deadline, f"the upload did not end ({far.count} bytes came)")
        time.sleep(0.2)
    vm.console.write(ALT_R)
    vm.console.expect("Enter receive filename: ", 20)
    far.per_second = 350
    vm.console.write("recv.bin\r")
    deadline = time.monotonic() + 60
    while True:
        parity, sent = uart_state(vm)
        if not parity:
            break
        check(time.monotonic() < deadline, "the driver never left 7E for XModem")
    check(sent - sent_before >= size, f"XModem's 8N1 was set with {size - (sent - sent_before)} bytes of the "
          f"upload still to leave the UART")


LOST = "Veltrax: port lost; waiting for it to come back"
BACK = "Veltrax: port is back"


KEYS_DROPPED = "COM Driver reports error 2"


def strip_notices(screen):
    for text in (LOST.encode(), BACK.encode(), KEYS_DROPPED.encode()):
        screen = screen.replace(text, b"")
    return screen


def while_lost(vm):
    """Checks made while the adapter is gone: no spinning; keys typed are
    dropped with one message, and Alt-X behind them answers (and "n" goes
    back to the terminal)."""
    vm.console.expect(LOST, 30)
    check(vm.sh("[ -e /dev/ttyUSB0 ] && echo there || echo gone").strip() == "gone", "ttyUSB0 still there")
    used, span = expect_no_spin(vm)
    mark = vm.console.mark
    vm.console.write("typed while the adapter is gone" + ALT_X)
    vm.console.expect("Exit to DOS? ", 20)
    dropped = bytes(vm.console.data[mark:vm.console.mark]).count(KEYS_DROPPED.encode())
    check(dropped == 1, f"keys typed while the adapter was gone gave {dropped} messages, not one")
    vm.console.write("n\r")
    time.sleep(1)
    return used, span


def after_return(vm, wanted):
    vm.console.expect(BACK, 30)
    tail = vm.console.take(40, 1.0)
    check(b"refused" not in tail, f"the new device refused settings: {tail!r}")
    held = line_settings(vm, "/dev/ttyUSB0")
    check(held == wanted, f"after the replug the driver holds {held}, wanted {wanted}")
    return tail


def ftdi_unplug_burst(vm, args):
    """The adapter pulled out in the middle of a burst and plugged in again:
    the notices, the settings put on the new device, received bytes shown
    and keys sent again, the capture file all that was shown, no spinning
    while it is gone, Alt-X answering throughout."""
    wanted = (19200, 7, "E", 2)  # not the new device's default, so the re-application shows
    before = start(vm, "COM1:19200,E,7,2", "/dev/ttyUSB0", capture="/tmp/cap.bin")
    wait_ready(vm)
    mark0 = vm.console.mark
    rng = random.Random(5)
    first = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789 ") for _ in range(6000))
    vm.usb.write(first[:3000])
    vm.console.take(3000, 30)
    # The rest goes in small pieces over about a second and a half; the
    # adapter goes away in the middle of it.
    def rest():
        for i in range(3000, 6000, 100):
            vm.usb.write(first[i:i + 100])
            time.sleep(0.05)
    writer = threading.Thread(target=rest)
    writer.start()
    time.sleep(0.5)
    vm.unplug_adapter()
    writer.join(60)
    while_lost(vm)
    vm.replug_adapter()
    tail = after_return(vm, wanted)
    second = b"SECOND-PART:" + bytes(range(0x20, 0x7f)) * 8
    time.sleep(0.5)
    vm.usb.skip_all()
    vm.usb.write(second)
    vm.console.expect(second, 30)
    vm.console.write("after")
    got = vm.usb.take(5, 20)
    check(masked(got, 7) == b"after", f"keys after the replug reached the line as {got!r}")
    screen = bytes(vm.console.data[mark0:vm.console.mark])
    exit_and_check(vm, before)
    # What the terminal showed of the line: the screen without the notices
    # and the exit question answered "n" (the bytes sent hold no line ends).
    shown = strip_notices(screen).replace(b"Exit to DOS? n", b"")
    shown = shown.replace(b"\r", b"").replace(b"\n", b"")
    captured = vm.fetch("/tmp/cap.bin")
    check(captured == shown, f"capture ({len(captured)} bytes) differs from the received bytes shown ({len(shown)})")
    check(captured.startswith(first[:3000]) and captured.endswith(second), "capture lacks the bytes around the unplug")
    middle = captured[3000:len(captured) - len(second)]
    # In flight at the unplug: a stretch of the burst may be lost with the
    # device, but what came is the burst's start and end, in order.
    flight = first[3000:]
    a = next((i for i, (x, y) in enumerate(zip(middle, flight)) if x != y), min(len(middle), len(flight)))
    check(flight.endswith(middle[a:]), f"the bytes shown around the unplug are not the burst's: {middle!r}")
    print(f"bytes of the burst lost with the device at the unplug: {len(flight) - len(middle)} of {len(flight)}")


def ftdi_unplug_xmodem(vm, args):
    """The adapter pulled out during an XModem receive and plugged in again:
    the new device gets the transfer's 8N1, the transfer either completes
    intact or ends with its failure message, and the terminal's own settings
    are back on the device afterwards; the terminal works on and Alt-X ends
    it."""
    wanted = (19200, 7, "E", 1)
    before = start(vm, "COM1:19200,E,7,1", "/dev/ttyUSB0")
    wait_ready(vm)
    data = random.Random(77).randbytes(300 * 1024)
    src = os.path.join(vm.workdir, "send.bin")
    with open(src, "wb") as f:
        f.write(data)
    vm.console.write(ALT_R)
    vm.console.expect("Enter receive filename: ", 20)
    vm.usb.skip_all()
    vm.console.write("recv.bin\r")
    vm.usb.expect(b"\x15", 30)
    vm.usb.pause()
    sx = subprocess.Popen(["sx", "-q", src], stdin=vm.usb.fd, stdout=vm.usb.fd, stderr=subprocess.PIPE)
    try:
        vm.console.expect(re.compile(rb"Bytes received: [1-9]\d{4,}"), 60)
        vm.unplug_adapter()
        vm.console.expect(LOST, 30)
        used, span = expect_no_spin(vm)
        vm.replug_adapter()
        vm.console.expect(BACK, 30)
        during = line_settings(vm, "/dev/ttyUSB0")
        # The reading counts only if the transfer still ran after it.
        still_running = b"received successfully" not in vm.console.unmatched() and \
            b"XModem receive failed" not in vm.console.unmatched()
        outcome = vm.console.expect(re.compile(rb"(recv\.bin received successfully\.|XModem receive failed)"),
                                    200).group(1)
        try:
            sx.wait(timeout=120)
        except subprocess.TimeoutExpired:
            sx.kill()
            sx.wait()
    finally:
        if sx.poll() is None:
            sx.kill()
            sx.wait()
        vm.usb.resume()
    print(f"XModem across the unplug: {outcome.decode()}; sx exit {sx.returncode}; "
          f"CPU while gone {used:.2f} s in {span:.2f} s; the new device held {during} during the transfer")
    check(still_running, "the transfer ended before the settings could be read; send a larger file")
    check(during == (19200, 8, "N", 1), f"the replugged device held {during} during the transfer, not 19200 8N1")
    if outcome.startswith(b"recv.bin"):
        got = vm.fetch("/tmp/recv.bin", 200)
        check(got == data + b"\x1a" * (-len(data) % 128), "the file received across the unplug differs")
    held = line_settings(vm, "/dev/ttyUSB0")
    check(held == wanted, f"after the transfer the driver holds {held}")
    time.sleep(1)
    vm.console.skip_all()
    roundtrip(vm, vm.usb, 7, "after the unplugged transfer")
    exit_and_check(vm, before)


def ftdi_unplug_exit(vm, args):
    """Ending Veltrax while the adapter is gone: Alt-X and SIGTERM each end
    it at once with the console put back; a start without the adapter is
    refused."""
    before = start(vm, "COM1:9600,N,8,1", "/dev/ttyUSB0")
    wait_ready(vm)
    vm.unplug_adapter()
    vm.console.expect(LOST, 30)
    exit_and_check(vm, before)

    before = start(vm, "COM1:9600,N,8,1", "/dev/ttyUSB0")
    vm.console.expect("Error opening port", 30)
    check(wait_exit(vm) == 1, "a start without the adapter did not end with 1")
    check(console_settings(vm) == before, "console not restored after the refused start")

    vm.replug_adapter()
    vm.sh("n=0; while [ ! -e /dev/ttyUSB0 ] && [ $n -lt 100 ]; do usleep 100000; n=$((n+1)); done; "
          "[ -e /dev/ttyUSB0 ]")
    before = start(vm, "COM1:2400,O,7,1", "/dev/ttyUSB0")
    wait_ready(vm)
    vm.unplug_adapter()
    vm.console.expect(LOST, 30)
    vm.sh("kill -TERM $(cat /tmp/vpid)")
    rc = wait_exit(vm, 10)
    check(rc == 128 + 15, f"exit code {rc} after SIGTERM while the adapter is gone")
    after = console_settings(vm)
    check(after == before, f"console after SIGTERM {after}, before {before}")


def console_restored(vm, args):
    """The console on a real serial tty is put back exactly as it was, after
    Alt-X and after SIGTERM."""
    vm.sh("stty -F /dev/ttyS2 38400 cs8 -parenb ixon ixany -echoe echoctl onlcr icrnl isig icanon iexten "
          "erase ^H kill ^X min 1 time 0")
    before = start(vm, "COM1:9600,N,8,1")
    wait_ready(vm)
    exit_and_check(vm, before)
    before = start(vm, "COM1:2400,E,7,1")
    wait_ready(vm)
    vm.sh("kill -TERM $(cat /tmp/vpid)")
    rc = wait_exit(vm)
    check(rc == 128 + 15, f"exit code {rc} after SIGTERM")
    after = console_settings(vm)
    check(after == before, f"console after SIGTERM {after}, before {before}")


def ports_listing(vm, args):
    """veltrax-ports on real drivers: the listing shows the UARTs that are
    there but not ttyS3, which the 8250 driver made with no UART behind it,
    and the FTDI adapter with its driver and its by-id name; COM4 is told to
    have no UART; a Veltrax running on the adapter is named as its holder."""
    # The link udev would make for the adapter (the guest has no udev).
    vm.sh("mkdir -p /dev/serial/by-id && ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_VM-if00-port0")
    out = vm.sh("/bin/veltrax-ports; echo rc=$?")
    print(out)
    check(re.search(r"COM2\s+/dev/ttyS1\s+\S+\s+free", out), "ttyS1 is not listed as COM2, free")
    check("/dev/ttyS3" not in out, "ttyS3, which has no UART, is listed")
    check(re.search(r"ttyUSB0\s+/dev/ttyUSB0\s+ftdi_sio\s+free", out), "the adapter is not listed with ftdi_sio")
    check("also /dev/serial/by-id/usb-FTDI_FT232R_VM-if00-port0" in out, "the by-id name is not under the adapter")
    check("rc=0" in out, "the listing did not end with 0")
    out = vm.sh("/bin/veltrax-ports COM4; echo rc=$?")
    check("no UART is behind it" in out and "rc=1" in out, f"COM4 (ttyS3):\n{out}")

    before = start(vm, "COM1:9600,N,8,1", "/dev/ttyUSB0")
    wait_ready(vm)
    pid = vm.sh("cat /tmp/vpid").strip()
    out = vm.sh("/bin/veltrax-ports ttyUSB0; echo rc=$?")
    check(f"veltrax (PID {pid})" in out and "rc=1" in out, f"the held adapter:\n{out}")
    exit_and_check(vm, before)


# ------------------------------------------------- the port on a device server

SER2NET = "/usr/sbin/ser2net"
SER2NET_PORT = 3001  # in the guest; forwarded from a free port on the host's loopback
SER2NET_CONFIG = f"""%YAML 1.1
---
connection: &uart
  accepter: telnet(rfc2217),tcp,0.0.0.0,{SER2NET_PORT}
  enable: on
  options:
    chardelay: false
  connector: serialdev,/dev/ttyS1,9600n81,local
"""


def free_loopback_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class HostConsole:
    """Veltrax run on the host, on a pseudo-terminal console of its own that
    a reader thread collects."""

    def __init__(self, veltrax, args, env, workdir):
        self.master, slave = os.openpty()
        self.data = bytearray()
        self.mark = 0
        self.cond = threading.Condition()

        def own_console():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([veltrax, *args], stdin=slave, stdout=slave, stderr=slave,
                                     env=dict(os.environ, **env), cwd=workdir, preexec_fn=own_console)
        os.close(slave)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def expect(self, text, timeout=60):
        needle = text.encode()
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                at = self.data.find(needle, self.mark)
                if at >= 0:
                    self.mark = at + len(needle)
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no {text!r} on Veltrax's console: {bytes(self.data[self.mark:])[-400:]!r}")
                self.cond.wait(left)

    def write(self, text):
        os.write(self.master, text.encode())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        os.close(self.master)


def start_ser2net(vm):
    vm.sh(f"/bin/ser2net -n -u -c /tmp/ser2net.yaml -P /tmp/ser2net.pid >>/tmp/ser2net.log 2>&1 & "
          "echo $! >/tmp/s2npid")
    out = vm.sh(f"n=0; while ! netstat -ltn 2>/dev/null | grep -q ':{SER2NET_PORT} ' && [ $n -lt 100 ]; "
                "do usleep 100000; n=$((n+1)); done; [ $n -lt 100 ] && echo listening", timeout=30, check=False)
    if "listening" not in out:
        raise Failure("ser2net does not listen in the guest: "
                      + vm.sh("cat /tmp/ser2net.log; netstat -ltn; ip addr", check=False))


def uart_rfc2217(vm, args):
    """ser2net in the guest serves the 16550A with RFC 2217; Veltrax on the
    host reaches it over the forwarded TCP port.  The UART holds 2400,E,7,1
    after start-up; an XModem receive runs it at 8N1 and gives 7E1 back;
    ser2net killed and started again is a lost port and its return, with
    the settings on the UART again."""
    vm.sh("ip link set lo up && ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0")
    vm.put("/tmp/ser2net.yaml", SER2NET_CONFIG.encode())
    start_ser2net(vm)
    host_port = vm.forward[0]
    workdir = tempfile.mkdtemp(prefix="host-", dir=vm.workdir)
    con = HostConsole(os.path.abspath(args.veltrax), ["COM1:2400,E,7,1"],
                      {"VELTRAX_COM1": f"rfc2217://127.0.0.1:{host_port}"}, workdir)
    try:
        con.expect(READY)
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (2400, 7, "E", 1), f"after start-up the UART holds {held}, not 2400,E,7,1")
        time.sleep(0.5)  # the keyboard takes the console into raw mode
        con.write(ALT_R)
        con.expect("Enter receive filename: ", 20)
        vm.port.skip_all()
        con.write("recv.bin\r")
        vm.port.expect(b"\x15", 30)  # the receiver's first NAK
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (2400, 8, "N", 1), f"during the transfer the UART holds {held}, not 2400 8N1")
        data = random.Random(2217).randbytes(4 * 1024 + 33)
        src = os.path.join(vm.workdir, "send.bin")
        with open(src, "wb") as f:
            f.write(data)
        vm.port.pause()
        try:
            sx = subprocess.run(["sx", "-q", src], stdin=vm.port.fd, stdout=vm.port.fd, stderr=subprocess.PIPE,
                                timeout=240)
        finally:
            vm.port.resume()
        check(sx.returncode == 0, f"sx ended with {sx.returncode}: {sx.stderr[-300:]!r}")
        con.expect("recv.bin received successfully.", 60)
        with open(os.path.join(workdir, "recv.bin"), "rb") as f:
            got = f.read()
        check(got == data + b"\x1a" * (-len(data) % 128), f"received file of {len(got)} bytes differs")
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (2400, 7, "E", 1), f"after the transfer the UART holds {held}")

        vm.sh("kill $(cat /tmp/s2npid); sleep 1; stty -F /dev/ttyS1 9600 cs8 -parenb")
        con.expect(LOST, 60)
        start_ser2net(vm)
        con.expect(BACK, 60)
        held = line_settings(vm, "/dev/ttyS1")
        check(held == (2400, 7, "E", 1), f"after the port's return the UART holds {held}")
        con.write(ALT_X)
        con.expect("Exit to DOS? ", 20)
        con.write("y\r")
        check(con.proc.wait(timeout=30) == 0, "Veltrax did not end with 0")
    finally:
        con.close()


# ------------------------------------------------ the guest's console on a socket

# The guest's login on the UART under test, as a user meets a virtual
# machine's serial console: getty, login with a password, a shell.
PASSWORD = "vel-trax"
GUEST_LOGIN = r"""
mkdir -p /etc /root
echo 'root:x:0:0:root:/root:/bin/sh' >/etc/passwd
echo "root:$(mkpasswd -m sha512 '{password}'):19000:0:99999:7:::" >/etc/shadow
echo 'root:x:0:' >/etc/group
echo "PS1='vm# '" >/etc/profile
setsid sh -c 'while :; do getty -L 115200 ttyS1 vt100; done' </dev/null >/dev/null 2>&1 &
""".format(password=PASSWORD)
PROMPT = "vm# "


# The stream sockets QEMU serves a console on, by name: its -serial
# argument, the chardev backend that opens its listener again, and Veltrax's
# port name for it; each takes the socket's place (a path, a TCP port).
CONSOLE_KINDS = {
    "unix": ("unix:{0},server=on,wait=off", "socket,path={0},server=on,wait=off", "unix:{0}"),
    "tcp": ("tcp:127.0.0.1:{0},server=on,wait=off", "socket,host=127.0.0.1,port={0},server=on,wait=off",
            "socket://127.0.0.1:{0}"),
}


def console_kind(name, sockdir):
    """The kind's (-serial argument, backend, port name, (socket family,
    address)) for this run."""
    if name == "unix":
        place = os.path.join(sockdir, "console.sock")
        address = (socket.AF_UNIX, place)
    else:
        place = free_loopback_port()
        address = (socket.AF_INET, ("127.0.0.1", place))
    return (*(text.format(place) for text in CONSOLE_KINDS[name]), address)


def take_console(address):
    """Connections to the console until QEMU's listener takes no more (the
    first is QEMU's client, the others wait in its queue): the console as
    another user's terminal and programs waiting behind it hold it."""
    held = []
    while len(held) < 8:
        s = socket.socket(address[0])
        s.setblocking(False)
        try:
            s.connect(address[1])
        except BlockingIOError:
            # TCP: in progress, made if the queue has room.  UNIX: refused.
            if address[0] == socket.AF_UNIX or not select.select([], [s], [], 1.0)[1] or \
                    s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                s.close()
                return held
        held.append(s)
    return held


def shell_line(con, command, wanted, timeout=60):
    """Types command at the guest's shell and waits for wanted and the
    next prompt after it."""
    con.write(command + "\r")
    con.expect(wanted, timeout)
    con.expect(PROMPT, timeout)


def log_in(con):
    con.write("\r")  # the greeting went out before anyone listened: ask again
    con.expect("login: ", 30)
    con.write("root\r")
    con.expect("Password: ", 30)
    con.write(PASSWORD + "\r")
    con.expect(PROMPT, 30)


def upload_to_guest(vm, con, workdir):
    """Alt-F into a program reading the guest's raw tty (head -c, which
    ends by itself at the file's size): every byte of the file, all 256
    values, arrives."""
    data = random.Random(2024).randbytes(48 * 1024) + bytes(range(256))
    with open(os.path.join(workdir, "up.bin"), "wb") as f:
        f.write(data)
    # The marker is printed once the tty is raw, so that no byte of the
    # upload meets the cooked line discipline; quoted, so that the echo of
    # the typed line does not match it.
    con.write(f"stty raw -echo; echo up''load-ready; head -c {len(data)} >/tmp/up.bin; stty sane; "
              "echo up''load-done\r")
    con.expect("upload-ready", 30)
    con.write("\x1bf")
    con.expect("Enter file name: ", 20)
    con.write("up.bin\r")
    con.expect("upload-done", 120)
    con.expect(PROMPT, 30)
    got = vm.fetch("/tmp/up.bin", 120)
    first = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), len(data)))
    check(got == data, f"the guest's tty gave {len(got)} of {len(data)} bytes, first difference at {first}")


def xmodem_from_guest(vm, con, workdir):
    """sx in the guest sends a file; Alt-R receives it intact."""
    if "/sx" not in vm.sh("command -v sx || true"):
        print("SKIPPED the XModem case: the guest has no sx (lrzsz)")
        return
    size = 24 * 1024 + 77
    vm.sh(f"head -c {size} /dev/urandom >/tmp/send.bin")
    data = vm.fetch("/tmp/send.bin")
    con.write("sx /tmp/send.bin\r")
    con.expect("Give your local XMODEM receive command now.", 30)
    con.write(ALT_R)
    con.expect("Enter receive filename: ", 20)
    con.write("recv.bin\r")
    con.expect("recv.bin received successfully.", 180)
    con.expect(PROMPT, 30)
    with open(os.path.join(workdir, "recv.bin"), "rb") as f:
        got = f.read()
    check(got == data + b"\x1a" * (-len(data) % 128), f"received file of {len(got)} bytes differs from the "
          f"{len(data)} sx sent")


def console_socket(vm, args):
    """Veltrax on the host at the guest's serial console, which QEMU serves
    on a stream socket (the kind the test's name gives): started while
    another client holds the console, it gets its turn; logging in, typing,
    an upload into the guest's tty and an XModem receive from sx in the
    guest; the socket closed (QEMU's chardev given a null backend) is a lost
    port, and opened again the port is back with the shell still there;
    logging out and getty's restart leave the connection alone."""
    _, backend, url, address = args.console
    vm.sh(GUEST_LOGIN)
    workdir = tempfile.mkdtemp(prefix="host-", dir=vm.workdir)
    held = take_console(address)
    con = HostConsole(os.path.abspath(args.veltrax), ["COM1:9600,N,8,1"], {"VELTRAX_COM1": url}, workdir)
    try:
        # Started while the console is taken: it waits for its turn, well
        # within the start's wait for a connection, and then has the port,
        # without taking a refused connection for a port that comes and goes.
        time.sleep(2)
        for s in held:
            s.close()
        con.expect(READY)
        time.sleep(0.5)  # the keyboard takes the console into raw mode
        log_in(con)
        shell_line(con, "echo typed-$((6*7))", "typed-42")
        check(LOST.encode() not in bytes(con.data), "the start on a taken console reported a lost port")
        upload_to_guest(vm, con, workdir)
        xmodem_from_guest(vm, con, workdir)

        vm.change_port_backend("null")
        con.expect(LOST, 30)
        con.write("k")
        con.expect(KEYS_DROPPED, 20)
        vm.change_port_backend(backend)
        con.expect(BACK, 30)
        mark = con.mark
        shell_line(con, "echo back-''again", "back-again")
        check(b"refused" not in bytes(con.data[mark:]), "a console socket refused a setting")

        mark = con.mark
        con.write("exit\r")
        con.expect("login: ", 30)
        check(LOST.encode() not in bytes(con.data[mark:]), "logging out was taken for a lost port")
        con.write(ALT_X)
        con.expect("Exit to DOS? ", 20)
        con.write("y\r")
        check(con.proc.wait(timeout=30) == 0, "Veltrax did not end with 0")
    finally:
        con.close()


TESTS = {f.__name__: f for f in (uart_line_formats, uart_modem_lines, uart_burst_capture, uart_xmodem,
                                 ftdi_line_formats, ftdi_unplug_burst, ftdi_unplug_xmodem, ftdi_unplug_exit,
                                 console_restored, ports_listing, uart_rfc2217, uart_drain_before_format)}
# One body for the console on each kind of socket.
TESTS.update({f"console_socket_{kind}": console_socket for kind in CONSOLE_KINDS})


def main():
    if sys.argv[1:] == ["--list"]:
        # The one list of the tier's tests: CMake registers a CTest test for
        # each name printed here.
        print("\n".join(TESTS))
        return 0
    ap = argparse.ArgumentParser(epilog="vm_tests.py --list prints the names of the tests")
    ap.add_argument("--veltrax", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--ports", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("test", choices=sorted(TESTS))
    args = ap.parse_args()
    if not shutil.which("sx"):
        print("SKIPPED: lrzsz's sx is not installed")
        return vmrig.SKIP
    os.makedirs(args.work, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix=args.test + "-", dir=args.work)
    began = time.monotonic()
    try:
        extra = [("/bin/modem_probe", args.probe), ("/bin/veltrax-ports", args.ports)]
        forward = None
        if args.test == "uart_rfc2217":
            if not os.access(SER2NET, os.X_OK):
                raise vmrig.Unavailable("ser2net is not installed")
            extra.append(("/bin/ser2net", SER2NET))
            # gensio loads each kind of connection from a plugin of its own.
            for kind in ("net", "serialdev", "telnet"):
                found = glob.glob(f"/usr/libexec/*/gensio/*/libgensio_{kind}.so")
                if not found:
                    raise vmrig.Unavailable(f"gensio's {kind} plugin is not installed")
                extra.append((found[0], found[0]))
            forward = (free_loopback_port(), SER2NET_PORT)
        port_serial = None
        if TESTS[args.test] is console_socket:
            # A short path of its own: a UNIX socket's path has room for 107 bytes.
            sockdir = tempfile.mkdtemp(prefix="vtcon-")
            atexit.register(shutil.rmtree, sockdir, True)
            args.console = console_kind(args.test[len("console_socket_"):], sockdir)
            port_serial = args.console[0]
            extra.append(("/bin/sx", shutil.which("sx")))
        args.far_end = None
        if TESTS[args.test] is uart_drain_before_format:
            args.far_end = HeldFarEnd()
            atexit.register(args.far_end.close)
            port_serial = args.far_end.serial_arg
        with vmrig.Vm(args.veltrax, workdir, max_seconds=280, extra=extra, forward=forward,
                      port_serial=port_serial) as vm:
            print(f"guest booted in {time.monotonic() - began:.1f} s")
            TESTS[args.test](vm, args)
    except vmrig.Unavailable as e:
        print(f"SKIPPED: {e}")
        return vmrig.SKIP
    except (Failure, vmrig.VmError) as e:
        print(f"FAILED: {e}")
        traceback.print_exc()
        with open(os.path.join(workdir, "failure.txt"), "w") as f:
            f.write(f"{e}\n{traceback.format_exc()}")
        print(f"(QEMU's log and the guest image are in {workdir})")
        return 1
    print(f"PASSED in {time.monotonic() - began:.1f} s")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
