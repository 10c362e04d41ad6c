"""The Kolm device and its captures from Python.

Registers and port A through kolm.Device, captures through kolm.capture (the same run, file
and description as Streamgrab and kolmctl), captures read back as numpy arrays through
kolm.open_capture, and the ADC stream block by block through kolm.stream. Everything that
speaks to the device, runs a capture or reads a description is the bench tools' own C++ code;
this package only arranges it for Python.

    import kolm
    with kolm.Device("127.0.0.1") as dev:
        dev.read(0x17)
        dev.write({0x05: 0xA5, 0xC0: 10000})
"""

import json
import time
from typing import Dict, Iterator, List, NamedTuple, Optional

import numpy

from . import _kolm

DeviceError = _kolm.DeviceError
ProtocolError = _kolm.ProtocolError

#: The device's TCP port.
DEFAULT_PORT: int = _kolm.DEFAULT_PORT

__all__ = [
    "DEFAULT_PORT", "Capture", "CaptureResult", "Device", "DeviceError", "Port", "ProtocolError",
    "capture", "open_capture", "stream",
]


class Port(NamedTuple):
    """Digital port A: bit k of directions set means port bit k is an input; levels are the
    bits' levels (outputs as written, inputs as the device sees them)."""

    directions: int
    levels: int

    def __repr__(self) -> str:
        return f"Port(directions=0x{self.directions:02X}, levels=0x{self.levels:02X})"


class Device(_kolm._Device):
    """One connection to a device.

    Device(host="127.0.0.1", port=18767, timeout=5.0): connects at once (ConnectionError, or
    TimeoutError when nothing answers within timeout seconds). Every call sends one message
    and waits for its one reply, at most timeout seconds, with the interpreter free for other
    threads; Ctrl+C ends a wait with KeyboardInterrupt. Use it in a with block, or close() it.

        with kolm.Device("127.0.0.1", port=18767, timeout=5.0) as dev:
            dev.read(0x17)                        # -> int
            dev.read([0x17, 0xC0, 0xDC])          # -> {0x17: 0, 0xC0: 10000, 0xDC: 0}
            dev.write({0x05: 0xA5, 0xC0: 10000})  # one message; widths from the register map
            dev.port()                            # -> Port(directions=0xFF, levels=0x1F)
            dev.set_port(directions=0x0F, levels=0x01)
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT,
                 timeout: float = 5.0) -> None:
        super().__init__(host, port, timeout)

    def watch_port(self, interval: float = 0.1, count: Optional[int] = None) -> Iterator[Port]:
        """Yields port A's state first and then whenever it changes, polling every interval
        seconds; stops after count states (None: never)."""
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or \
                not 0 < interval <= 86400:
            raise ValueError(f"The interval must be a number of seconds above 0, not {interval!r}.")
        if count is not None and (isinstance(count, bool) or not isinstance(count, int)
                                  or count < 1):
            raise ValueError(f"The count must be a whole number above 0, not {count!r}.")
        shown = 0
        last = None
        while count is None or shown < count:
            next_poll = time.monotonic() + interval
            state = self.port()
            if state != last:
                last = state
                shown += 1
                yield state
            time.sleep(max(0.0, next_poll - time.monotonic()))

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        host, port = self.address
        state = "closed" if self.closed else "open"
        return f"<kolm.Device {host}:{port} {state}>"


class CaptureResult(NamedTuple):
    """What kolm.capture wrote: the capture file and its description beside it."""

    path: str
    description_path: str
    bytes: int
    scans: int
    complete: bool
    log: List[str]


def capture(host: str = "127.0.0.1", rate: int = 10000, scan: bool = True, range: str = "+-10V",
            seconds: float = 3, out: str = ".", port: int = DEFAULT_PORT,
            timeout: float = 5.0) -> CaptureResult:
    """Captures the ADC stream for seconds into a new NAME.bin with NAME.json in the folder out,
    by the same run as Streamgrab and kolmctl (the name is the local start time, never an
    existing file's).

    rate: scans per second, 1-200000; scan: all 16 channels, else channel 0 only; range: one of
    "+-10V", "+-5V", "+-2V", "+-1V", "0-10V", "0-5V", "0-2V", "0-1V" ("±" for "+-" too).
    ValueError for bad arguments (nothing is sent), ConnectionError, DeviceError for the run's
    error lines, TimeoutError when no sample block came within timeout seconds. Ctrl+C stops the
    run through its usual end and raises KeyboardInterrupt; the description then says so."""
    path, description, nbytes, scans, complete, log = _kolm._capture(
        host, port, rate, bool(scan), range, seconds, str(out), timeout)
    return CaptureResult(path, description, nbytes, scans, complete, log)


def stream(host: str = "127.0.0.1", rate: int = 10000, scan: bool = True, range: str = "+-10V",
           seconds: Optional[float] = None, port: int = DEFAULT_PORT,
           timeout: float = 5.0) -> Iterator[numpy.ndarray]:
    """Yields the ADC stream as it arrives, each block a numpy int16 array of shape
    (scans, channels) that owns the device library's block (no copy), for seconds (None: until
    the loop ends). Arguments as for capture. The stream is stopped when the loop ends, breaks
    or raises (Ctrl+C included)."""
    source = _kolm._Stream(host, port, rate, bool(scan), range, seconds, timeout)
    try:
        while True:
            block = source.next_block()
            if block is None:
                break
            yield block
    except BaseException:
        # What ended the loop is the error to see, not one of the end steps after it.
        try:
            source.close()
        except Exception:
            pass
        raise
    source.close()


class Capture:
    """A capture file and its description, opened by kolm.open_capture.

    samples: numpy.memmap of int16, shape (scans, channels), mapped rather than read;
    rate: scans per second; channels: channel numbers in the order of a scan's samples;
    description: the description as a dict (the keys of NAME.json)."""

    def __init__(self, path: str, verify: bool = False) -> None:
        text, scans, nchannels, rate, per_count, offset = _kolm._open_capture(str(path),
                                                                              bool(verify))
        self.path = str(path)
        self.description: Dict = json.loads(text)
        self.rate: float = rate
        self.channels: List[int] = list(self.description["channels"])
        self._per_count = per_count
        self._offset = offset
        if scans == 0:
            self.samples = numpy.zeros((0, nchannels), dtype="<i2")
        else:
            self.samples = numpy.memmap(self.path, dtype="<i2", mode="r",
                                        shape=(scans, nchannels))

    @property
    def scans(self) -> int:
        return self.samples.shape[0]

    def _span(self, first: int, last: Optional[int]) -> slice:
        scans = self.scans
        last = scans if last is None else last
        for name, value in (("first", first), ("last", last)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}.")
        if not 0 <= first <= last <= scans:
            raise ValueError(f"Scans {first} to {last} are not within the capture's {scans} "
                             "scans.")
        return slice(first, last)

    def volts(self, first: int = 0, last: Optional[int] = None) -> numpy.ndarray:
        """The scans first..last-1 in volts, float64 of shape (scans, channels), by the
        description's range."""
        return _kolm._volts(self.samples[self._span(first, last)], self._per_count, self._offset)

    def times(self, first: int = 0, last: Optional[int] = None) -> numpy.ndarray:
        """The times of the scans first..last-1 in seconds from the start of the capture."""
        span = self._span(first, last)
        return numpy.arange(span.start, span.stop, dtype=numpy.float64) / self.rate

    def __len__(self) -> int:
        return self.scans

    def __repr__(self) -> str:
        return (f"<kolm.Capture {self.path!r}: {self.scans} scans of {len(self.channels)} "
                f"channels at {self.rate:g} Hz>")


def open_capture(path: str, verify: bool = False) -> Capture:
    """Opens NAME.bin with its description NAME.json beside it. The file must hold exactly the
    bytes and whole scans the description says (verify=True also checks its SHA-256); ValueError
    otherwise, OSError when either cannot be read."""
    return Capture(path, verify)


