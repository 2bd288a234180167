#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installed shell completion, as a user meets it: a fresh interactive
bash (or zsh) on a pseudo-terminal loads the installed file (through
bash-completion's loader where it is installed), and Tab is pressed after
`veltrax` and `veltrax-ports` as typed there.

    check_completion.py bash|zsh COMPLETION_FILE BIN_DIR

For zsh, COMPLETION_FILE is the installed _veltrax, found through fpath
as zsh's compinit finds it.  zsh takes the space after a completed word
away again when the next key typed is no letter (here the quote the check
types), so its lines are compared without a trailing space.

The port names come from the installed veltrax-ports (BIN_DIR is put first
on PATH); two VELTRAX_<NAME> variables make names that only its listing
knows.  Exit code 1 and what the line read instead, for each case that
fails.
"""

import os
import pty
import select
import signal
import sys
import time

TIMEOUT = 10
# Debian's bash-completion: with it, bash loads a command's completion the
# first time Tab is pressed after that command.
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class Shell:
    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        self.seen = b""

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait_for(self, wanted):
        """What the shell wrote before wanted, once it has written wanted
        (both taken off what is read next); None after the time-out."""
        deadline = time.monotonic() + TIMEOUT
        mark = wanted.encode()
        while mark not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            try:
                self.seen += os.read(self.fd, 4096)
            except OSError:
                return None
        before, self.seen = self.seen.split(mark, 1)
        return before.decode(errors="replace")

    def completed_line(self, typed):
        """The command line after typing typed (Tabs included), as the shell
        has it: shown by putting it inside an echo and running that."""
        self.send(typed + "\x01echo '<<\x05>>'\r")
        if self.wait_for("\n<<") is None:
            return None
        line = self.wait_for(">>")
        self.wait_for("$ ")
        return line

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)


# (what is typed, the line the shell should have after it)
LINES = [
    ("veltrax-ports BEN\t", "veltrax-ports BENCH7 "),
    ("veltrax LA\t", "veltrax LAB:"),
    ("veltrax BEN\t", "veltrax BENCH7:"),
    ("veltrax LAB:96\t", "veltrax LAB:9600,"),
    ("veltrax LAB:192\t", "veltrax LAB:19200,"),
    ("veltrax LAB:9600,E\t", "veltrax LAB:9600,E,"),
    ("veltrax LAB:9600,E,7\t", "veltrax LAB:9600,E,7,"),
    ("veltrax LAB:9600,E,7,1 /dev/nul\t", "veltrax LAB:9600,E,7,1 /dev/null "),
    ("veltrax-ports --na\t", "veltrax-ports --names "),
    ("veltrax NOSUCH\t", "veltrax NOSUCH"),
]


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("bash", "zsh"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, completion, bin_dir = sys.argv[1:4]
    env = {
        "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/"),
        "TERM": "dumb",
        "PS1": "$ ",
        "INPUTRC": "/dev/null",
        "VELTRAX_LAB": "/dev/null",
        "VELTRAX_BENCH7": "/nonexistent/bench7",
    }
    if kind == "bash":
        if os.path.exists(BASH_COMPLETION):
            # The loader finds the file by the command's name under the
            # installed tree's share/, as it finds the system's own.
            share = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(completion))))
            env["XDG_DATA_DIRS"] = share
            load = f"source {BASH_COMPLETION}"
        else:
            load = f"source '{completion}'"
        shell = Shell(["bash", "--norc", "--noprofile", "-i"], env)
    else:
        shell = Shell(["zsh", "-f", "-i"], env)
        folder = os.path.dirname(os.path.abspath(completion))
        load = f"fpath=('{folder}' $fpath); autoload -Uz compinit; compinit -u"
    failed = 0
    try:
        if shell.wait_for("$ ") is None:
            print("bash shows no prompt", file=sys.stderr)
            return 1
        shell.send(load + "\r")
        shell.wait_for("$ ")
        for typed, wanted in LINES:
            got = shell.completed_line(typed)
            if kind == "zsh" and got is not None:
                wanted, got = wanted.rstrip(" "), got.rstrip(" ")
            if got != wanted:
                print(f"typed {typed!r}: the line is {got!r}, expected {wanted!r}", file=sys.stderr)
                failed += 1
        # Two Tabs after the colon list the six bit rates (zsh lists them at
        # the first).
        shell.send("veltrax LAB:\t\t")
        listed = shell.wait_for("9600")  # the last: both list them sorted as text
        if listed is None:
            print("two Tabs after 'LAB:' list no bit rates", file=sys.stderr)
            failed += 1
        elif not all(rate in listed for rate in ("300", "1200", "2400", "4800", "19200")):
            print(f"two Tabs after 'LAB:' listed {listed!r}", file=sys.stderr)
            failed += 1
    finally:
        shell.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
