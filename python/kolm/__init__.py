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
        dev.read("adc.rate")                       # registers by the names of the map
        dev.write({"adc.range": "+-5V"})
"""

import json
import os
import time
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy

from . import _kolm

DeviceError = _kolm.DeviceError
ProtocolError = _kolm.ProtocolError

#: The device's TCP port.
DEFAULT_PORT: int = _kolm.DEFAULT_PORT

__all__ = [
    "DEFAULT_PORT", "Capture", "CaptureResult", "Device", "DeviceError", "Port", "ProtocolError",
    "Register", "RegisterMap", "capture", "open_capture", "stream",
]


class Register(NamedTuple):
    """One register of a map: its name (None for a register the map gives only its width),
    offset, type (u8 i8 u32 i32 f32 u64 i64 f64), unit, scale and bias (value = raw * scale +
    bias), access ("r" or "rw"), description, enum ({raw value: label}), fields ({name: (first
    bit, last bit)}) and words (a 64-bit type's order, "low-first" or "high-first"; else None)."""

    name: Optional[str]
    offset: int
    type: str
    unit: str
    scale: float
    bias: float
    access: str
    description: str
    enum: Dict[int, str]
    fields: Dict[str, Tuple[int, int]]
    words: Optional[str]


class RegisterMap(_kolm._RegisterMap):
    """A register map: RegisterMap(path) reads the YAML map at path over the device's own,
    RegisterMap() is the device's own (every register with its width, and adc.rate, adc.range,
    adc.scan, adc.control, porta.direction and porta.levels by name). ValueError with the line
    "FILE:LINE:COLUMN: what is wrong" for a map that cannot be used.

        regs = kolm.RegisterMap("bench.yaml")
        regs["temp"].unit        # by name
        regs[0xC0].name          # by offset: "adc.rate"
        [r.name for r in regs]   # every register in the order of the offsets
    """

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None) -> None:
        super().__init__(path)
        self.path = None if path is None else os.fspath(path)

    def get(self, key: Union[str, int], default: Any = None) -> Any:
        """The register named key (a str) or at offset key (an int), else default."""
        found = self._by_name(key) if isinstance(key, str) else self._by_offset(key)
        return default if found is None else found

    def __getitem__(self, key: Union[str, int]) -> Register:
        found = self.get(key)
        if found is None:
            raise KeyError(key)
        return found

    def __contains__(self, key: object) -> bool:
        return isinstance(key, (str, int)) and self.get(key) is not None

    @property
    def entries(self) -> List[Register]:
        """Every register, in the order of the offsets."""
        return self._entries()

    def __iter__(self) -> Iterator[Register]:
        return iter(self._entries())

    def __len__(self) -> int:
        return len(self._entries())

    def __repr__(self) -> str:
        return f"<kolm.RegisterMap {self.path or 'of the device'}: {len(self)} registers>"


class Port(NamedTuple):
    """Digital port A: bit k of directions set means port bit k is an input; levels are the
    bits' levels (outputs as written, inputs as the device sees them)."""

    directions: int
    levels: int

    def __repr__(self) -> str:
        return f"Port(directions=0x{self.directions:02X}, levels=0x{self.levels:02X})"


class Device(_kolm._Device):
    """One connection to a device.

    Device(host="127.0.0.1", port=18767, timeout=5.0, map=None): connects at once
    (ConnectionError, or TimeoutError when nothing answers within timeout seconds). map is a
    kolm.RegisterMap or the path of a YAML map (None: the device's own), whose names read and
    write registers by their types (a named register's value is its typed value; an offset's
    stays the number). Every call sends one message
    and waits for its one reply, at most timeout seconds, with the interpreter free for other
    threads; Ctrl+C ends a wait with KeyboardInterrupt. Use it in a with block, or close() it.

        with kolm.Device("127.0.0.1", port=18767, timeout=5.0) as dev:
            dev.read(0x17)                        # -> int
            dev.read([0x17, 0xC0, 0xDC])          # -> {0x17: 0, 0xC0: 10000, 0xDC: 0}
            dev.write({0x05: 0xA5, 0xC0: 10000})  # one message; widths from the register map
            dev.port()                            # -> Port(directions=0xFF, levels=0x1F)
            dev.set_port(directions=0x0F, levels=0x01)

        with kolm.Device("127.0.0.1", map="bench.yaml") as dev:
            dev.read("temp")                      # -> -12.34
            dev.read(["gain", "mode"])            # -> {"gain": 1.5, "mode": "run"}
            dev.write({"gain": 2.25, "mode": "cal"})   # one message
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT,
                 timeout: float = 5.0, map: Union[RegisterMap, str, "os.PathLike[str]",
                                                  None] = None) -> None:
        # The map is read first: a bad one is said before anything connects.
        self.map: RegisterMap = map if isinstance(map, RegisterMap) else RegisterMap(map)
        super().__init__(host, port, timeout)

    def read(self, registers):
        """read(register) -> value, or read(registers) -> {register: value}.

        A register is an offset (0x00-0x17 8-bit, 0x18-0xDC in steps of 4 32-bit), whose value
        is the number it holds, or a name of the map, whose value is typed: an int, a float, an
        enum label or a dict of fields. Every register in one message answered by one reply.
        ValueError for an offset without a register or a name the map does not have (nothing
        is sent); DeviceError, ProtocolError, TimeoutError, ConnectionError."""
        if isinstance(registers, str):
            return self._read_map(self.map, [registers])[0]
        if not hasattr(registers, "__iter__"):
            return super().read(registers)
        keys = list(registers)
        if not any(isinstance(key, str) for key in keys):
            return super().read(keys)
        return dict(zip(keys, self._read_map(self.map, keys)))

    def write(self, values: Dict[Union[int, str], Any]) -> None:
        """write({register: value, ...}) -> None: every register in one message.

        An offset takes a whole number that fits its width; a name takes a value of its type
        (numbers, an enum label, fields as a dict or as "ready,level=5"), scaled as the map
        says. ValueError with kolmctl's sentence for a value out of range, an unknown label or
        a read-only register; nothing is sent then."""
        if not any(isinstance(key, str) for key in values):
            return super().write(values)
        return self._write_map(self.map, values)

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


