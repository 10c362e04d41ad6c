# Type stubs of the kolm package, for editors and type checkers.
import os
from typing import (Any, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Tuple,
                    Union, overload)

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

class Register(NamedTuple):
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

RegisterValue = Union[int, float, str, Dict[str, int]]

class RegisterMap:
    path: Optional[str]
    def __init__(self, path: Union[str, os.PathLike[str], None] = ...) -> None: ...
    def get(self, key: Union[str, int], default: Any = ...) -> Any: ...
    def __getitem__(self, key: Union[str, int]) -> Register: ...
    def __contains__(self, key: object) -> bool: ...
    @property
    def entries(self) -> List[Register]: ...
    def __iter__(self) -> Iterator[Register]: ...
    def __len__(self) -> int: ...

class Device:
    map: RegisterMap
    def __init__(self, host: str = ..., port: int = ..., timeout: float = ...,
                 map: Union[RegisterMap, str, os.PathLike[str], None] = ...) -> None: ...
    @overload
    def read(self, registers: int) -> int: ...
    @overload
    def read(self, registers: str) -> RegisterValue: ...
    @overload
    def read(self, registers: Iterable[int]) -> Dict[int, int]: ...
    @overload
    def read(self, registers: Iterable[Union[int, str]]) -> Dict[Union[int, str], RegisterValue]: ...
    def write(self, values: Mapping[Union[int, str], RegisterValue]) -> None: ...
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
