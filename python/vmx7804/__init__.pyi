"""Drive the VMX7804 motion chip from Python: the same chip session as the panel and vmx7804ctl."""

import os
from collections.abc import Iterator
from types import TracebackType
from typing import Literal, TypedDict, final

__version__: str

class ChipError(Exception):
    """A chip operation failed."""

    code: int
    """The driver's signed result code (-1 for ERR_READ, 0x4005 for ERR_SPEED_RANGE, ...)."""
    name: str
    """The result code's constant name: ERR_READ, ERR_WRITE, ERR_SPEED_RANGE, ..."""
    def __init__(self, code: int, name: str, message: str | None = ...) -> None: ...

class ChipTimeout(ChipError):
    """A wait or the sequence did not see the chip stop in time; the stop (0x31) was written
    first, and code and name are that write's result."""

    timeout: float | None
    """The bound that passed, in seconds."""
    def __init__(
        self, code: int, name: str, message: str | None = ..., timeout: float | None = ...
    ) -> None: ...

class BridgeError(Exception):
    """The bridge did not come up (no bridge, several, busy, no permission, a failed sync
    check), the session is closed, or stop() was not confirmed."""

    status_text: str
    """The bring-up's text, as the panel shows it; for stop(), what became of the stop."""
    reason: str
    """Why the bridge is not up, when the session can tell more than the text."""
    def __init__(self, status_text: str, reason: str = ...) -> None: ...

class WaitCancelled(Exception):
    """A wait or the sequence was ended by another thread before it saw the chip stop: the
    main thread's Ctrl-C, close(), or the main thread's end by an exception. The chip was
    stopped by whoever cancelled."""

    cause: str
    """What cancelled it: "KeyboardInterrupt in the main thread", "close()", ..."""
    def __init__(self, message: str, cause: str = ...) -> None: ...

class StopNotConfirmed(RuntimeWarning):
    """The stop on the way out (close(), the end of a with block, the interpreter's exit, a
    Ctrl-C) was not confirmed by the STATUS read after it: the axis may still be moving."""

class BridgeInfo(TypedDict):
    name: str
    serial: str
    description: str
    path: str
    state: Literal["ok", "busy", "no-permission"]

RegisterName = Literal[
    "AUX_CONTROL",
    "DECEL_RATE",
    "ACCEL_RATE",
    "RATE_MULT",
    "RAMPDOWN_POINT",
    "FL_SPEED",
    "FH_SPEED",
    "PRESET_AMOUNT",
    "OP_MODE",
    "COMMAND",
    "STATUS",
    "PORT_STATUS",
    "COUNTER",
    "CURRENT_SPEED",
]

@final
class Reading:
    """One monitor reading; a field whose read failed is None. Immutable, comparable, hashable."""

    __match_args__ = (
        "condition",
        "condition_name",
        "counter",
        "speed_hz",
        "status",
        "mel",
        "pel",
        "org",
        "stp",
        "ports",
    )
    _fields: tuple[str, ...]
    @property
    def condition(self) -> int | None:
        """The operating condition, STATUS bits 24..27 (0: Cessation)."""
    @property
    def condition_name(self) -> str | None:
        """The condition as the panel's monitor shows it ("Cessation", "FH1 Const", ...)."""
    @property
    def counter(self) -> int | None:
        """The position counter, signed."""
    @property
    def speed_hz(self) -> float | None:
        """The current speed in Hz."""
    @property
    def status(self) -> int | None:
        """The raw 32-bit STATUS word."""
    @property
    def mel(self) -> bool | None:
        """The minus end limit input."""
    @property
    def pel(self) -> bool | None:
        """The plus end limit input."""
    @property
    def org(self) -> bool | None:
        """The origin input."""
    @property
    def stp(self) -> bool | None:
        """The stop input."""
    @property
    def ports(self) -> tuple[bool, bool, bool, bool] | None:
        """The inputs P0 to P3."""
    def _asdict(self) -> dict[str, object]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Monitor(Iterator[Reading]):
    """Monitor readings on a schedule; made by Session.monitor()."""

    def __iter__(self) -> Monitor: ...
    def __next__(self) -> Reading: ...

@final
class Session:
    """An open chip session, made by vmx7804.open(). As a context manager it stops the chip and
    closes the bridge when the with block ends, with or without an exception."""

    @property
    def closed(self) -> bool: ...
    @property
    def status_text(self) -> str:
        """The bring-up's text, as the panel shows it."""
    @property
    def bridge(self) -> BridgeInfo | None:
        """The bridge the session chose, or None when its device library lists none."""
    def __enter__(self) -> Session: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...
    def close(self) -> None:
        """Stops the chip (0x31), reads STATUS once and closes the bridge; warns
        StopNotConfirmed when the stop was not confirmed. Later calls do nothing."""
    def read(self, register: RegisterName | str | int) -> int:
        """Reads a register by name (any case) or number. COUNTER is signed."""
    def write(self, register: RegisterName | str | int, value: int) -> None:
        """Writes a register that takes writes; value must be in its range (a negative value only
        for COUNTER, written as its two's complement). ValueError otherwise."""
    def registers(self) -> dict[str, int]:
        """Every register but COMMAND, read in one exchange. Raises ChipError naming the
        registers whose reads failed."""
    def set_speed(
        self,
        fl: float,
        fh: float | None = None,
        acc: float | None = None,
        dec: float | None = None,
        s_curve: bool = False,
        start: Literal["ud", "fl"] = "ud",
    ) -> None:
        """Programs the speed profile (Hz and seconds). 'ud' needs fh, acc and dec; 'fl' takes
        none of them. Later moves start in this mode."""
    def move(self, pulses: int) -> None:
        """Starts a preset move; returns once it is sent."""
    def jog(self, direction: Literal["plus", "minus"]) -> None:
        """Starts a continuous move; returns once it is sent."""
    def stop(self, decelerate: bool = False) -> None:
        """Stops at once (0x31), or slowing to fl first (0x32), then reads STATUS once. A
        bridge that went and came back is brought up for it. Raises BridgeError when the stop
        was not confirmed."""
    def wait(self, timeout: float = 60.0) -> float:
        """Waits for condition 0; returns the seconds waited. Raises ChipTimeout (after
        stopping the chip) when timeout seconds pass, WaitCancelled when another thread
        ended it."""
    def sequence(self) -> float:
        """Runs the out-and-back test; returns the seconds it took."""
    def status(self) -> Reading:
        """One monitor reading."""
    def monitor(self, interval: float = 0.1, duration: float | None = None) -> Monitor:
        """Readings every interval seconds for duration seconds (None: until the caller stops)."""

def open(
    simulate: bool = False,
    device: str | None = None,
    trace: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
) -> Session:
    """Opens a session on the USB bridge (device: serial number or port path; None takes the
    only one) or the simulated board, and brings the bridge up. Raises BridgeError."""

def connect(
    socket: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    *,
    device: str | None = None,
    tls_cert: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    tls_key: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    tls_ca: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
) -> Session:
    """Connects to the session vmx7804d serves (socket: its Unix socket, 'unix:PATH' or
    'tcp:HOST:PORT'; None: the daemon serving device's bridge, or the only one, in the runtime
    folder). Raises BridgeError."""

def list_bridges() -> list[BridgeInfo]:
    """Every bridge on the bus, opening none."""

def register_names() -> tuple[str, ...]:
    """The names of the register table, in register order."""
