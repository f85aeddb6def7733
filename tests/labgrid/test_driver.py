"""VMX7804Driver on the emulated FT2232 (vmx7804-emulated --serials VMX00001, : VMX00001 at
1-1, a blank part at 1-2), through labgrid's own USBDebugger matched by the udev properties
the parts carry, with the targets of env.yaml beside this file."""

import os
import stat
from pathlib import Path
from types import SimpleNamespace

import pytest
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import NoResourceFoundError
from labgrid.step import steps

import vmx7804
from vmx7804.labgrid import SteppedSession, device_name

# Until the module can reach a daemon, what needs its session is left out of the tests that
# have more to check without it.
HAS_CONNECT = hasattr(vmx7804, "connect")
needs_connect = pytest.mark.skipif(not HAS_CONNECT, reason="this vmx7804 has no connect()")


def leftovers():
    """What the driver's runs left in this run's TMPDIR, where its folders go: processes that
    name a path in it (a daemon, a relay of its socket) and its folders."""
    folder = os.environ["TMPDIR"]
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        if folder + "/vmx7804-lab" in cmdline:
            found.append(f"pid {pid}: {cmdline}")
    return found + sorted(p.name for p in Path(folder).glob("vmx7804-lab*"))


def served_socket(log):
    lines = [line.split("serving on ", 1)[1] for line in log if "serving on " in line]
    assert len(lines) == 1, log
    return lines[0]


def commands(trace):
    """The command bytes a daemon's trace shows written, in order."""
    return [line.split()[3] for line in Path(trace).read_text().splitlines()
            if not line.startswith("#") and " COMMAND" in line]


@pytest.fixture
def inactive(env, tmp_path):
    """The driver of a target of env.yaml, bound but not active, with its daemon's trace in
    this test's folder; deactivated at the end whatever the test did."""
    made = []

    def make(name):
        target = env.get_target(name)
        driver = target.get_driver("VMX7804Driver", activate=False)
        driver.trace = str(tmp_path / f"{name}.trace")
        made.append((target, driver))
        return target, driver

    yield make
    for target, driver in made:
        target.deactivate(driver)


@pytest.mark.parametrize("name, device, forwarded", [
    ("main", "VMX00001@1-1", False),
    ("blank", "@1-2", False),
    ("remote", "VMX00001@1-1", True),
], ids=["by serial", "blank part by path", "through the command prefix"])
def test_the_daemon_serves_while_active_and_ends_with_the_chip_stopped(
        inactive, name, device, forwarded):
    target, driver = inactive(name)
    target.activate(driver)
    served = served_socket(driver.log)
    assert os.path.basename(served) == device + ".sock"
    assert stat.S_ISSOCK(os.stat(driver.socket).st_mode)
    assert (driver.socket != served) == forwarded
    assert leftovers(), "no daemon runs"
    if HAS_CONNECT:
        session = driver.session
        session.set_speed(fl=100, start="fl")
        session.jog("plus")
        assert session.status().condition != 0

    target.deactivate(driver)
    assert driver.socket is None
    assert leftovers() == []
    # Its standard input closed, the daemon ended of itself, stopping the chip.
    assert [line for line in driver.log if "ending: " in line or "stop on the end: " in line] == [
        "vmx7804d: ending: standard input closed", "vmx7804d: stop on the end: stop confirmed"]
    assert commands(driver.trace)[-1] == "0x31"
    with vmx7804.open(device=device) as chip:
        assert chip.status().condition == 0
        counter = chip.read("COUNTER")
        assert chip.read("COUNTER") == counter


def test_a_part_that_is_not_there_is_labgrids_resource_not_found(inactive):
    target, driver = inactive("missing")
    with pytest.raises(NoResourceFoundError, match="Not all resources are available"):
        target.activate(driver)
    assert leftovers() == []


@pytest.mark.parametrize("name", ["main", "remote"])
def test_a_part_the_daemon_cannot_bring_up_fails_with_the_sessions_message(inactive, name):
    target, driver = inactive(name)
    with vmx7804.open(device="VMX00001"):
        with pytest.raises(ExecutionError) as failed:
            target.activate(driver)
    assert "ended (exit 3) before serving" in failed.value.msg
    assert "VMX00001 is busy: another program holds it" in failed.value.msg
    assert leftovers() == []
    target.activate(driver)  # the part free again, the same driver serves it
    assert driver.socket is not None


@needs_connect
def test_the_session_is_the_daemons(inactive):
    target, driver = inactive("main")
    target.activate(driver)
    session = driver.session
    session.write("PRESET_AMOUNT", 0x01020304)
    assert session.read("PRESET_AMOUNT") == 0x01020304
    assert session.bridge["name"] == "VMX00001"
    assert driver.session is session


def test_the_sessions_operations_are_labgrid_steps():
    class Chip:
        status_text = "DLP-USB2 ready."

        def read(self, register):
            return {"COUNTER": -5}[register]

        def move(self, pulses):
            if pulses == 0:
                raise vmx7804.ChipError(-1, "ERR_READ")

    events = []
    steps.subscribe(events.append)
    try:
        session = SteppedSession(Chip())
        assert session.read("COUNTER") == -5
        with pytest.raises(vmx7804.ChipError):
            session.move(0)
        assert session.status_text == "DLP-USB2 ready."
    finally:
        steps.unsubscribe(events.append)
    ended = [(e.step.title, e.step.args, e.step.result, type(e.step.exception).__name__)
             for e in events if e.data.get("state") == "stop"]
    assert ended == [("read", {"register": "COUNTER"}, -5, "NoneType"),
                     ("move", {"pulses": 0}, None, "ChipError")]


@pytest.mark.parametrize("resource, name", [
    (SimpleNamespace(path="1-1", device=SimpleNamespace(
        properties={"ID_SERIAL_SHORT": "VMX00001"})), "VMX00001@1-1"),
    (SimpleNamespace(path="1-2", device=SimpleNamespace(properties={})), "@1-2"),
    (SimpleNamespace(path="3-4.1"), "3-4.1"),
], ids=["found here", "found here, blank", "exported: the path alone"])
def test_the_daemon_is_told_the_part_by_name(resource, name):
    assert device_name(resource) == name
