"""Devices for the package's tests: kolmsim as a program on a free loopback port (with the
faults it is asked for), and a scripted device that records every byte it receives and answers
exactly what a test hands it."""

import os
import re
import socket
import subprocess
import threading
import time

import pytest


class Kolmsim:
    """kolmsim on 127.0.0.1 (or the loopback address given) with a port the system picks; stopped
    at the end of the test."""

    def __init__(self, *faults, listen="127.0.0.1"):
        args = [os.environ["KOLMSIM"], "--port", "0", "--listen", listen]
        for fault in faults:
            args += ["--fault", fault]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"listening on (127\.0\.0\.1|\[::1\]):(\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError(f"kolmsim did not start: {line!r}")
        self.port = int(match.group(2))
        # Its log is read away so that a long test never blocks it on a full pipe.
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.log.append(line.rstrip("\n"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def kolmsim():
    """kolmsim(*faults) starts an emulator; every one started is stopped afterwards."""
    started = []

    def start(*faults, listen="127.0.0.1"):
        sim = Kolmsim(*faults, listen=listen)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


class ScriptedDevice:
    """A listening socket on 127.0.0.1: accepts one connection, records what it receives, and
    sends what answer(frame_bytes) returns for each whole frame (None: nothing); or, with
    on_connect, sends those bytes at once and does as told (hang up, stay silent)."""

    def __init__(self, answer=None, on_connect=b"", close_after_connect=False):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.frames = []
        self.answer = answer
        self.on_connect = on_connect
        self.close_after_connect = close_after_connect
        self.connections = []
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        try:
            if self.on_connect:
                conn.sendall(self.on_connect)
            if self.close_after_connect:
                conn.close()
                return
            pending = bytearray()
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                self.received += data
                pending += data
                # Whole frames: MID, 32-bit little-endian length, payload, checksum.
                while len(pending) >= 5 and len(pending) >= 6 + int.from_bytes(pending[1:5],
                                                                                  "little"):
                    size = 6 + int.from_bytes(pending[1:5], "little")
                    frame = bytes(pending[:size])
                    del pending[:size]
                    self.frames.append(frame)
                    reply = self.answer(frame) if self.answer else None
                    if reply:
                        conn.sendall(reply)
        except OSError:
            return

    def wait_frames(self, count, seconds=5):
        deadline = time.monotonic() + seconds
        while len(self.frames) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.frames

    def stop(self):
        self.stopping = True
        self.listener.close()
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


@pytest.fixture
def scripted():
    """scripted(answer=..., on_connect=..., close_after_connect=...) starts a scripted device."""
    started = []

    def start(**kwargs):
        device = ScriptedDevice(**kwargs)
        started.append(device)
        return device

    yield start
    for device in started:
        device.stop()


def frame(mid, payload):
    """A message frame as the device sends it: the checksum makes all its bytes sum to 0."""
    body = bytes([ord(mid)]) + len(payload).to_bytes(4, "little") + payload
    return body + bytes([-sum(body) & 0xFF])
