# Type stubs of the kolm package, for editors and type checkers.
from typing import Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Tuple, overload

import numpy
import numpy.typing

DEFAULT_PORT: int

class DeviceError(Exception):
    """The device answered with an error message; the text is its lines."""

class ProtocolError(Exception):
    """A frame that cannot be decoded, or a reply that does not answer what was asked."""

class Port(NamedTuple):
    directions: int
    levels: int

class Device:
    def __init__(self, host: str = ..., port: int = ..., timeout: float = ...) -> None: ...
    @overload
    def read(self, offsets: int) -> int: ...
    @overload
    def read(self, offsets: Iterable[int]) -> Dict[int, int]: ...
    def write(self, values: Mapping[int, int]) -> None: ...
    def port(self) -> Port: ...
    def set_port(self, *, directions: Optional[int] = ..., levels: Optional[int] = ...) -> None: ...
    def watch_port(self, interval: float = ..., count: Optional[int] = ...) -> Iterator[Port]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def address(self) -> Tuple[str, int]: ...
    @property
    def timeout(self) -> float: ...
    def __enter__(self) -> Device: ...
    def __exit__(self, *exc_info: object) -> None: ...

class CaptureResult(NamedTuple):
    path: str
    description_path: str
    bytes: int
    scans: int
    complete: bool
    log: List[str]

def capture(host: str = ..., rate: int = ..., scan: bool = ..., range: str = ...,
            seconds: float = ..., out: str = ..., port: int = ...,
            timeout: float = ...) -> CaptureResult: ...

def stream(host: str = ..., rate: int = ..., scan: bool = ..., range: str = ...,
           seconds: Optional[float] = ..., port: int = ...,
           timeout: float = ...) -> Iterator[numpy.typing.NDArray[numpy.int16]]: ...

class Capture:
    path: str
    description: Dict[str, object]
    rate: float
    channels: List[int]
    samples: numpy.typing.NDArray[numpy.int16]
    @property
    def scans(self) -> int: ...
    def volts(self, first: int = ..., last: Optional[int] = ...) -> numpy.typing.NDArray[numpy.float64]: ...
    def times(self, first: int = ..., last: Optional[int] = ...) -> numpy.typing.NDArray[numpy.float64]: ...
    def __len__(self) -> int: ...

def open_capture(path: str, verify: bool = ...) -> Capture: ...
