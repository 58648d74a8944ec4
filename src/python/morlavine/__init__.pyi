# Types of the package morlavine, for editors and type checkers.
from typing import Any, NamedTuple, Optional, Sequence, Tuple, Union
import os

import numpy as np
import numpy.typing as npt

__version__: str

class Error(Exception):
    status: Optional[int]
    stderr: str
    report: str
    def __init__(self, message: str, status: Optional[int] = ..., stderr: str = ...,
                 report: str = ...) -> None: ...

class Stopped(Error): ...
class InputError(Error): ...
class Warning(UserWarning): ...

DETECTOR_DTYPE: np.dtype[np.void]

class Run:
    path: str
    kind: str
    number: int
    title: str
    instrument: str
    periods: int
    period: int
    counts: npt.NDArray[np.int32]
    tof: npt.NDArray[np.float32]
    spectra: npt.NDArray[np.int32]
    detectors: npt.NDArray[np.void]
    monitors: npt.NDArray[np.int32]

class Mask(NamedTuple):
    spectra: npt.NDArray[np.bool_]
    detectors: npt.NDArray[np.int32]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Bins = Optional[Union[Tuple[float, float, float], Sequence[float]]]

def read_run(path: _Path, period: int = ..., tof_bins: _Bins = ...) -> Run: ...
def screen(directory: _Path, threads: Optional[int] = ..., tof_bins: _Bins = ...) -> dict[str, Any]: ...
def summary(directory: _Path) -> dict[str, Any]: ...
def mask(summary: dict[str, Any], spikes: Optional[int] = ...) -> Mask: ...
