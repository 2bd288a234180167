#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An RFC 2217 server that no one here wrote: python3-serial's PortManager,
over a fake UART that records every setting it is asked for.
It starts at 9600 8N2, so that every part of 7E1 at 2400 has to be asked.

The fake UART's data side is a device the test plays (the slave of the
test's pseudo-terminal pair): what the client sends reaches it, what the
test writes there reaches the client.  Every setting the server is asked to
change is appended to the log, one line each ("baudrate 2400", "bytesize 7",
"parity E", "stopbits 1", "dtr True", "rts True", "xonxoff False",
"rtscts False").  The data the client sends is logged too, in the order it
came with the settings: "data N XX XX" for N bytes that came together,
ending with the bytes shown (the last four at most).  It serves one client at a time, for as long as it runs,
and writes its TCP port to --port-file once it listens.
"""
import argparse
import os
import select
import socket
import sys
import termios
import tty

import serial.rfc2217 as rfc2217


class FakeUart:
    """The attributes PortManager reads and sets, each change logged."""

    _settings = ("baudrate", "bytesize", "parity", "stopbits", "dtr", "rts", "xonxoff", "rtscts", "break_condition")

    def __init__(self, log):
        object.__setattr__(self, "_log", log)
        # Called before each change, to pass on the data that came before it.
        object.__setattr__(self, "before_change", lambda: None)
        object.__setattr__(self, "baudrate", 9600)
        object.__setattr__(self, "bytesize", 8)
        object.__setattr__(self, "parity", "N")
        object.__setattr__(self, "stopbits", 2)
        object.__setattr__(self, "dtr", False)
        object.__setattr__(self, "rts", False)
        object.__setattr__(self, "xonxoff", False)
        object.__setattr__(self, "rtscts", False)
        object.__setattr__(self, "break_condition", False)
        # The modem lines the UART reads: CD and DSR on.
        object.__setattr__(self, "cts", False)
        object.__setattr__(self, "dsr", True)
        object.__setattr__(self, "ri", False)
        object.__setattr__(self, "cd", True)

    def __setattr__(self, name, value):
        if name in self._settings:
            self.before_change()
        object.__setattr__(self, name, value)
        if name in self._settings:
            self._log.write(f"{name} {value}\n")
            self._log.flush()

    def reset_input_buffer(self):
        pass

    def reset_output_buffer(self):
        pass


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(client, device_fd, uart, log):
    manager = rfc2217.PortManager(uart, Connection(client))
    pending = bytearray()

    def pass_on():
        # The data that came before a change goes to the device (and the
        # log) before the change is made, as a UART would send it.
        if pending:
            log.write(f"data {len(pending)} {pending[-4:].hex(' ')}\n")
            log.flush()
            view = memoryview(bytes(pending))
            while view:
                view = view[os.write(device_fd, view):]
            pending.clear()

    object.__setattr__(uart, "before_change", pass_on)
    while True:
        ready, _, _ = select.select([client, device_fd], [], [])
        if client in ready:
            data = client.recv(65536)
            if not data:
                return
            for byte in manager.filter(data):
                pending.extend(byte)
            pass_on()
        if device_fd in ready:
            data = os.read(device_fd, 65536)
            if data:
                client.sendall(b"".join(manager.escape(data)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0, help="the TCP port to listen on (0: any free one)")
    args = parser.parse_args()
    device_fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(device_fd, termios.TCSANOW)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    with open(args.log, "a") as log:
        uart = FakeUart(log)
        while True:
            client, _ = listener.accept()
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            log.write("connected\n")
            log.flush()
            try:
                serve(client, device_fd, uart, log)
            except OSError:
                pass
            client.close()


if __name__ == "__main__":
    sys.exit(main())
