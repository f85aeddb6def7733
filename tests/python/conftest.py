"""Fixtures of the Python module's tests: a session on the simulated board with its trace, and
the trace read back as register accesses."""

import dataclasses
import signal
from pathlib import Path

import pytest

import vmx7804


@dataclasses.dataclass(frozen=True)
class Access:
    time_us: int
    kind: str  # read, write, command
    register: str
    value: str  # hex as written, "-" for a failed read
    result: str


def read_trace(path: Path) -> list[Access]:
    """The register accesses of a trace, notes left out."""
    accesses = []
    for line in path.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        time_us, kind, register, value, _code, result = line.split()
        accesses.append(Access(int(time_us), kind, register.split("/")[0], value, result))
    return accesses


def commands(path: Path) -> list[str]:
    """The command bytes written, in order, as "0x43"."""
    return [a.value for a in read_trace(path) if a.register == "COMMAND"]


@pytest.fixture
def trace_path(tmp_path: Path) -> Path:
    return tmp_path / "session.trace"


@pytest.fixture
def session(trace_path: Path):
    with vmx7804.open(simulate=True, trace=trace_path) as s:
        yield s


@pytest.fixture
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt in the main thread, whatever handler was there."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
