"""Fixtures of the Python module's tests: a session on the simulated board with its trace, and
the trace read back as register accesses."""

import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import vmx7804


# The folder this run made for its tmp_path folders, and whether every test passed.
_RUN_FOLDER = pytest.StashKey[str]()
_PASSED = pytest.StashKey[bool]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Each run's tmp_path folders go under a fresh folder of that run, in TEST_TMPDIR when it
    is set and the system's temporary folder when not, so two runs of the suite side by side
    never share one (pytest's own numbered folders are shared by every run of the user). Runs
    before pytest reads --basetemp; one given on the command line is kept."""
    if config.option.basetemp is None:
        base = os.environ.get("TEST_TMPDIR") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        config.option.basetemp = tempfile.mkdtemp(prefix="vmx-pytest-", dir=base)
        config.stash[_RUN_FOLDER] = config.option.basetemp


def pytest_sessionfinish(session, exitstatus):
    session.config.stash[_PASSED] = exitstatus == 0


def pytest_unconfigure(config):
    """The run's folder goes when every test passed and stays, named, when one did not."""
    folder = config.stash.get(_RUN_FOLDER, None)
    if folder is None:
        return
    if config.stash.get(_PASSED, False):
        shutil.rmtree(folder, ignore_errors=True)
    else:
        print(f"kept the tests' files in {folder}", file=sys.stderr)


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


def short_folder() -> Path:
    """A fresh folder with a short path, under TEST_TMPDIR when set: a Unix socket's path may
    hold at most 107 bytes, which a test's own folder can pass."""
    base = os.environ.get("TEST_TMPDIR") or None
    return Path(tempfile.mkdtemp(prefix="vmx-", dir=base))


class Daemon:
    """vmx7804d on the simulated board (or the bridge), its trace at `trace` and its socket in
    `folder`; ends when its standard input closes, stopping the chip as every way out of it
    does."""

    def __init__(self, folder: Path, trace: Path | None = None, simulate: bool = True):
        self.sockets = short_folder()
        self.socket = self.sockets / "rig.sock"
        self.log = folder / "daemon.log"
        argv = [os.environ["VMX7804D"], "--listen", f"unix:{self.socket}", "--exit-on-stdin-eof"]
        if simulate:
            argv.append("--simulate")
        if trace is not None:
            argv += ["--trace", str(trace)]
        with self.log.open("wb") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log,
                                            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "serving on" not in self.log.read_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"vmx7804d did not start: {self.log.read_text()}")
            time.sleep(0.005)

    def end(self) -> int:
        self.process.stdin.close()
        status = self.process.wait(timeout=10)
        shutil.rmtree(self.sockets, ignore_errors=True)
        return status


def open_session(how: str, trace: Path, folder: Path):
    """A session on the simulated board: in this process, or served by its own vmx7804d (the
    trace is then the daemon's). Yields the session, then the daemon's exit status (or 0)."""
    if how == "open":
        with vmx7804.open(simulate=True, trace=trace) as s:
            yield s
        return
    daemon = Daemon(folder, trace)
    try:
        with vmx7804.connect(daemon.socket) as s:
            yield s
    finally:
        assert daemon.end() == 0, daemon.log.read_text()


@pytest.fixture(params=["open", "connect"])
def session(request, trace_path: Path, tmp_path: Path):
    """The module's core tests run on the session in this process and on the served one."""
    yield from open_session(request.param, trace_path, tmp_path)


@pytest.fixture
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt in the main thread, whatever handler was there."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
