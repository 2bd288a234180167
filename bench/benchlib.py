# SPDX-License-Identifier: MIT
"""Shared pieces of the terminal benchmarks (run by hand, never by the tests).

A subject is a program that relays a serial line to a console: Veltrax,
picocom, or a bare `cat` of the line.  Each runs on a console of its own (a
pseudo-terminal whose master this script reads), with its serial line
another pseudo-terminal whose master this script plays as the far end.
"""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import tty

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def default_veltrax():
    return os.path.join(REPO, "build", "veltrax")


def raw_pty():
    """A pseudo-terminal pair with the slave in raw mode: (master, slave, path)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def cpu_seconds(pid):
    """CPU seconds used so far by the live threads of pid: the scheduler's
    nanosecond count where the kernel keeps it, else user plus system time
    in clock ticks."""
    try:
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def write_all(fd, data):
    """Writes all of data to fd, however many writes it takes."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_console(console, total, deadline):
    """Reads what a subject shows on its console until total bytes have come
    or the monotonic deadline has passed; returns how many came."""
    shown = 0
    while shown < total and time.monotonic() < deadline:
        r, _, _ = select.select([console], [], [], 1.0)
        if r:
            shown += len(os.read(console, 1 << 20))
    return shown


def is_raw(fd):
    lflag = termios.tcgetattr(fd)[3]
    return not (lflag & (termios.ICANON | termios.ECHO))


class Subject:
    """A relay running on its own console, its line at `line_path`."""

    def __init__(self, name, argv, line_path, env=None, workdir=None, console_raw=False, stdin_line=False,
                 cpu=None):
        self.name = name
        self.console, console_slave = os.openpty()
        if console_raw:
            tty.setraw(console_slave)
        self.line_fd = None
        stdin = console_slave
        if stdin_line:
            # `cat` reads the line itself: its standard input is the line.
            self.line_fd = os.open(line_path, os.O_RDWR | os.O_NOCTTY)
            stdin = self.line_fd
        full_env = dict(os.environ)
        full_env.update(env or {})

        def own_console():
            os.setsid()
            fcntl.ioctl(console_slave, termios.TIOCSCTTY, 0)
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})  # the program and every thread it starts

        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=console_slave, stderr=console_slave,
                                     env=full_env, cwd=workdir, preexec_fn=own_console, close_fds=True)
        os.close(console_slave)
        self.seen = bytearray()

    def read_console(self, timeout):
        """Whatever the console shows within timeout seconds (b'' if nothing)."""
        r, _, _ = select.select([self.console], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.console, 1 << 20)
        except OSError:
            return b""

    def wait_for(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{self.name}: never showed {text!r}; saw {bytes(self.seen[-400:])!r}")
            self.seen += self.read_console(left)

    def wait_raw(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not is_raw(self.console):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name}: console never went raw")
            self.seen += self.read_console(0.01)

    def drain(self, quiet=0.3):
        """Reads the console until it has been quiet for `quiet` seconds."""
        while self.read_console(quiet):
            pass

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.console)
        if self.line_fd is not None:
            os.close(self.line_fd)


def start_subject(kind, line_path, workdir, veltrax, capture=None, rate=19200, cpu=None):
    """Starts `kind` (veltrax, picocom or cat) on the line and waits until it
    relays; with cpu, it runs on that processor alone."""
    if kind == "veltrax":
        args = [os.path.abspath(veltrax), f"COM1:{rate},N,8,1"] + ([capture] if capture else [])
        s = Subject(kind, args, line_path, env={"VELTRAX_COM1": line_path}, workdir=workdir, cpu=cpu)
        s.wait_for(b"Alt-X will end this program")
        s.wait_raw()
    elif kind == "picocom":
        args = ["picocom", "-b", str(rate), "-f", "n", "--noreset"]
        args += ["--logfile", capture] if capture else []
        s = Subject(kind, args + [line_path], line_path, workdir=workdir, cpu=cpu)
        s.wait_for(b"Terminal ready")
        s.wait_raw()
    elif kind == "cat":
        s = Subject(kind, ["cat"], line_path, workdir=workdir, console_raw=True, stdin_line=True)
    else:
        raise ValueError(kind)
    s.drain(0.2)
    return s


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def read_console_now(console):
    """Reads whatever a console holds now, without waiting; returns how many
    bytes that was."""
    shown = 0
    while select.select([console], [], [], 0)[0]:
        chunk = os.read(console, 1 << 20)
        if not chunk:
            break
        shown += len(chunk)
    return shown
