# SPDX-License-Identifier: MIT
"""A small virtual machine with real serial drivers, for the vm test tier
and the line-efficiency benchmark.

QEMU (plain emulation, -accel tcg) boots the distribution's own kernel with
an initramfs built here: busybox, the built veltrax and the shared libraries
it needs, and the USB modules that bind QEMU's usb-serial (an FTDI FT232) to
the real ftdi_sio driver.  The guest has

    /dev/ttyS0    the kernel console and a busybox shell: the control line
    /dev/ttyS1    a 16550A UART (8250 driver): the port under test
    /dev/ttyS2    a 16550A UART: Veltrax's console (keyboard and screen)
    /dev/ttyUSB0  the FTDI adapter on a qemu-xhci controller

and each is a host pseudo-terminal that this module opens raw, so that the
test plays the far end of the line and the user at the console.  A monitor
socket unplugs and replugs the adapter (device_del / device_add), which the
guest sees as a real USB disconnect.

Nothing here waits without a bound: every read has a deadline, and QEMU
runs in a process group of its own that is killed when the VM is closed,
when the test process dies (PR_SET_PDEATHSIG) or when the VM outlives its
time limit (a watchdog).
"""

import base64
import ctypes
import glob
import gzip
import io
import lzma
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import tty

SKIP = 77  # the exit code CTest is told means "skipped"

MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
# A network card for the guest (only where a test asks for one): virtio-net
# on QEMU's user-mode network, restricted to the ports forwarded from the
# host's loopback.
NET_MODULES = ["virtio_pci", "virtio_net"]
USB_DEVICE = "usb-serial,bus=xhci.0,chardev=usbline,id=ftdi,always-plugged=on"


class Unavailable(Exception):
    """What the VM needs is not on this machine; the test is skipped."""


class VmError(Exception):
    pass


# ---------------------------------------------------------------- the image

def find_kernel():
    """(kernel image, its modules directory); Unavailable when there is none
    this process can read."""
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise Unavailable("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)")
    if not shutil.which("busybox") or not _busybox_is_static(shutil.which("busybox")):
        raise Unavailable("a static busybox is not installed (Debian package busybox-static)")
    images = sorted(glob.glob("/boot/vmlinuz-*"), reverse=True)
    for image in images:
        version = os.path.basename(image)[len("vmlinuz-"):]
        modules = os.path.join("/lib/modules", version)
        if os.path.isdir(modules) and os.access(image, os.R_OK):
            return image, modules
    for image in images:
        version = os.path.basename(image)[len("vmlinuz-"):]
        if not os.path.isdir(os.path.join("/lib/modules", version)):
            continue
        raise Unavailable(f"{image} cannot be read by this user (the kernel image is root-readable only)")
    if images:
        raise Unavailable(f"no modules for {images[0]} in /lib/modules (Debian package linux-image-amd64)")
    raise Unavailable("no kernel image in /boot (Debian package linux-image-amd64)")


def _busybox_is_static(path):
    try:
        done = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=10)
        out = done.stdout + done.stderr
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "not a dynamic executable" in out or "statically linked" in out


def _shared_libraries(binary):
    """The files the dynamic loader maps for binary, as absolute paths."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30, check=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"(/\S+)\s+\(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def _module_files(modules_dir, modules):
    """Module name -> path of its file, for the modules the guest loads,
    with everything they depend on, in the order they must be loaded."""
    deps = {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            target, _, rest = line.partition(":")
            deps[target] = rest.split()

    def name_of(path):
        base = os.path.basename(path)
        return re.sub(r"\.ko(\.xz|\.zst|\.gz)?$", "", base).replace("_", "-")

    by_name = {name_of(p): p for p in deps}
    order = []

    def add(path):
        for d in reversed(deps.get(path, [])):
            add(d)
        if path not in order:
            order.append(path)

    for m in modules:
        path = by_name.get(m.replace("_", "-"))
        if path is None:
            raise Unavailable(f"kernel module {m} is not in {modules_dir}")
        add(path)
    return [(name_of(p), os.path.join(modules_dir, p)) for p in order]


def _module_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    # busybox insmod takes only plain modules.
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
    return data


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1
for m in $(cat /modules/order); do insmod /modules/$m.ko || echo "insmod $m failed"; done
stty -F /dev/ttyS0 raw -echo
n=0
while [ ! -e /dev/ttyUSB0 ] && [ $n -lt 100 ]; do usleep 100000; n=$((n+1)); done
echo VM-READY
# A pipe, not the tty, as the shell's input: a shell reading a terminal would
# be interactive (prompts, line editing, echo).
dd if=/dev/ttyS0 bs=1 2>/dev/null | sh >/dev/ttyS0 2>&1
echo "VM-CONTROL-ENDED" >/dev/ttyS0
poweroff -f
"""


class _Cpio:
    """The newc archive format the kernel unpacks as an initramfs."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        header = "070701" + "".join(f"{v:08X}" for v in (
            self.ino, mode, 0, 0, 1, int(time.time()), len(data), 0, 0, 0, 0, len(name) + 1, 0))
        self.ino += 1
        self.out.write(header.encode() + name.encode() + b"\0")
        self.out.write(b"\0" * (-(110 + len(name) + 1) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o755):
        name = name.lstrip("/")
        self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        name = name.lstrip("/")
        self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def build_initramfs(veltrax, modules_dir, path, extra=(), modules=tuple(MODULES)):
    """Writes the guest's initramfs to path.  extra: (guest path, host file)
    of further programs; modules: the kernel modules to load."""
    archive = _Cpio()
    for d in ("dev", "proc", "sys", "tmp", "root"):
        archive.directory(d)
    with open(shutil.which("busybox"), "rb") as f:
        archive.file("bin/busybox", f.read())
    archive.file("init", INIT.encode())
    seen = set()
    for guest, host in [("/bin/veltrax", veltrax), *extra]:
        with open(host, "rb") as f:
            archive.file(guest, f.read())
        for lib in _shared_libraries(host):
            real = os.path.realpath(lib)
            if lib in seen:
                continue
            seen.add(lib)
            with open(real, "rb") as f:
                archive.file(real, f.read())
            if real != lib:
                archive.symlink(lib, real)
    names = []
    for name, file in _module_files(modules_dir, modules):
        archive.file(f"modules/{name}.ko", _module_bytes(file), 0o644)
        names.append(name)
    archive.file("modules/order", (" ".join(names) + "\n").encode(), 0o644)
    with open(path, "wb") as f:
        f.write(gzip.compress(archive.finish(), compresslevel=1))


# ------------------------------------------------------------------ the lines

class HostLine:
    """The host end of one guest serial line: the pty slave QEMU's pty
    chardev gives, opened raw.  A reader thread collects what the guest
    sends; it can be paused so that another program (sx) owns the line."""

    def __init__(self, path, label):
        self.path = path
        self.label = label
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.data = bytearray()
        self.mark = 0  # where the next expect starts looking
        self.cond = threading.Condition()
        self._stop = False
        self._thread = None
        self.resume()

    def _reader(self):
        while True:
            with self.cond:
                if self._stop:
                    return
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                time.sleep(0.05)  # EIO while QEMU has the master closed
                continue
            with self.cond:
                self.data += chunk
                self.cond.notify_all()

    def pause(self):
        """Stops collecting (returns once the reader has stopped)."""
        if self._thread:
            with self.cond:
                self._stop = True
            self._thread.join()
            self._thread = None

    def resume(self):
        if not self._thread:
            self._stop = False
            self._thread = threading.Thread(target=self._reader, daemon=True)
            self._thread.start()

    def write(self, data, pace=0.0):
        """Writes all of data; with pace, one byte at a time that many
        seconds apart."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        if pace:
            for b in data:
                self.write(bytes([b]))
                time.sleep(pace)
            return
        view = memoryview(data)
        deadline = time.monotonic() + 120
        while view:
            _, w, _ = select.select([], [self.fd], [], 1)
            if time.monotonic() > deadline:
                raise VmError(f"{self.label}: the guest stopped taking bytes")
            if w:
                n = os.write(self.fd, view)
                view = view[n:]

    def expect(self, pattern, timeout=30):
        """Waits for pattern (bytes or str; a compiled regex is searched)
        after the mark; moves the mark past it; returns the match's text
        (bytes).  VmError on time-out."""
        if isinstance(pattern, str):
            pattern = pattern.encode("latin-1")
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if isinstance(pattern, re.Pattern):
                    m = pattern.search(self.data, self.mark)
                    if m:
                        self.mark = m.end()
                        return m
                else:
                    i = self.data.find(pattern, self.mark)
                    if i >= 0:
                        self.mark = i + len(pattern)
                        return pattern
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = bytes(self.data[self.mark:])[-600:]
                    raise VmError(f"{self.label}: {pattern!r} did not come in {timeout} s; after the "
                                  f"last match: {tail!r}")
                self.cond.wait(min(left, 0.5))

    def take(self, count, timeout=30):
        """Waits for count bytes after the mark and returns them."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.data) - self.mark < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 0.5))
            got = bytes(self.data[self.mark:self.mark + count])
            self.mark += len(got)
            return got

    def unmatched(self):
        with self.cond:
            return bytes(self.data[self.mark:])

    def skip_all(self):
        with self.cond:
            self.mark = len(self.data)

    def close(self):
        self.pause()
        try:
            os.close(self.fd)
        except OSError:
            pass


# ----------------------------------------------------------------------- the VM

def _pdeathsig():
    os.setpgrp()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


class Vm:
    """A booted guest.  Use as a context manager; the VM is killed on exit."""

    def __init__(self, veltrax, workdir, max_seconds=240, extra=(), memory=256, forward=None, port_serial=None):
        """forward: (host loopback port, guest port) of a TCP port the guest
        serves, over a network card of its own; None: no network at all.
        port_serial: what QEMU serves the port under test (ttyS1) as, a
        -serial argument such as unix:PATH,server=on,wait=off, instead of a
        host pty (vm.port is then None)."""
        self.kernel, self.modules = find_kernel()
        self.workdir = workdir
        self.proc = None
        self.lines = {}
        self._seq = 0
        self._monitor = None
        self.initramfs = os.path.join(workdir, "initramfs.gz")
        self.forward = forward
        self.port_serial = port_serial
        build_initramfs(veltrax, self.modules, self.initramfs, extra,
                        MODULES + (NET_MODULES if forward else []))
        self._sockdir = tempfile.mkdtemp(prefix="vtvm-")
        self.monitor_path = os.path.join(self._sockdir, "monitor")
        self.qemu_log = os.path.join(workdir, "qemu.log")
        self.max_seconds = max_seconds
        self.memory = memory

    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _boot(self):
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", str(self.memory), "-smp", "1",
               "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-S",
               "-kernel", self.kernel, "-initrd", self.initramfs,
               "-append", "console=ttyS0 quiet loglevel=1 panic=-1 8250.nr_uarts=4",
               "-no-reboot",
               "-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        for label in ("control", "port", "console"):
            if label == "port" and self.port_serial:
                cmd += ["-serial", self.port_serial]
                continue
            cmd += ["-chardev", f"pty,id={label}", "-serial", f"chardev:{label}"]
        cmd += ["-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=usbline", "-device", USB_DEVICE]
        if self.forward:
            host_port, guest_port = self.forward
            cmd += ["-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{host_port}-:{guest_port}",
                    "-device", "virtio-net-pci,netdev=net0"]
        self.log = open(self.qemu_log, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_pdeathsig)
        self._watchdog = threading.Timer(self.max_seconds, self._expire)
        self._watchdog.daemon = True
        self._watchdog.start()
        ptys = {}
        deadline = time.monotonic() + 30
        buf = b""
        fd = self.proc.stdout.fileno()
        while len(ptys) < (3 if self.port_serial else 4):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise VmError(f"QEMU did not start: {buf.decode(errors='replace')}")
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                chunk = os.read(fd, 4096)
                buf += chunk
                self.log.write(chunk)
                for m in re.finditer(rb"char device redirected to (/dev/pts/\d+) \(label (\w+)\)", buf):
                    ptys[m.group(2).decode()] = m.group(1).decode()
        threading.Thread(target=self._drain, args=(fd,), daemon=True).start()
        for label, path in ptys.items():
            self.lines[label] = HostLine(path, label)
        self.control = self.lines["control"]
        self.port = self.lines.get("port")
        self.console = self.lines["console"]
        self.usb = self.lines["usbline"]
        self._connect_monitor()
        self.monitor("cont")
        self.control.expect("VM-READY", timeout=120)
        self.boot_log = bytes(self.control.data[:self.control.mark])

    def _drain(self, fd):
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.log.write(chunk)
            self.log.flush()

    def _expire(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass

    def _connect_monitor(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.monitor_path)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise VmError("the QEMU monitor socket did not open")
                time.sleep(0.1)
        s.settimeout(20)
        self._monitor = s
        self._monitor_read()

    def _monitor_read(self):
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = self._monitor.recv(4096)
            if not chunk:
                raise VmError("the QEMU monitor closed")
            buf += chunk
        return buf.decode(errors="replace")

    def monitor(self, command):
        """Runs a monitor command; returns what it printed."""
        self._monitor.sendall(command.encode() + b"\n")
        return self._monitor_read()

    def unplug_adapter(self):
        self.monitor("device_del ftdi")

    def replug_adapter(self):
        out = self.monitor(f"device_add {USB_DEVICE}")
        if "rror" in out:
            raise VmError(f"device_add: {out}")

    def change_port_backend(self, backend):
        """Gives the port under test another chardev backend (QEMU's
        chardev-change; the UART stays as it is): "null" closes a socket
        port's connection and its listener, a socket backend opens a new
        listener.  Only for a port given as port_serial, whose chardev QEMU
        names after its place among the -serial arguments."""
        out = self.monitor(f"chardev-change serial1 {backend}")
        if "rror" in out or "ailed" in out:
            raise VmError(f"chardev-change serial1 {backend}: {out}")

    def sh(self, command, timeout=30, check=True):
        """Runs a command line in the guest's control shell; returns its
        output (str, latin-1).  VmError when it fails (with check) or does
        not end in time."""
        self._seq += 1
        n = self._seq
        self.control.write(f"echo ':''B{n}:'; {{ {command}\n}} </dev/null; echo \":E{n}:$?:\"\n")
        self.control.expect(f":B{n}:\n", timeout)
        m = self.control.expect(re.compile(rb":E%d:(\d+):\n" % n), timeout)
        out = bytes(self.control.data[:m.start()])
        out = out[out.rfind(f":B{n}:\n".encode()) + len(f":B{n}:\n"):].decode("latin-1")
        if check and m.group(1) != b"0":
            raise VmError(f"guest command failed ({m.group(1).decode()}): {command}\n{out}")
        return out

    def fetch(self, guest_path, timeout=60):
        """The contents of a guest file (bytes)."""
        out = self.sh(f"base64 {guest_path}", timeout=timeout)
        return base64.b64decode("".join(out.split()))

    def put(self, guest_path, data):
        """Writes a small file in the guest."""
        text = base64.b64encode(data).decode()
        self.sh(f"rm -f {guest_path}.b64")
        for i in range(0, len(text), 3000):
            self.sh(f"echo {text[i:i + 3000]} >> {guest_path}.b64")
        self.sh(f"base64 -d {guest_path}.b64 > {guest_path} && rm {guest_path}.b64")

    def close(self):
        for line in self.lines.values():
            line.close()
        if self._monitor:
            self._monitor.close()
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait(timeout=30)
        if getattr(self, "_watchdog", None):
            self._watchdog.cancel()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self._sockdir, ignore_errors=True)
