"""The module's calls on the simulated board: registers, motion, readings, the ends of a
session, and arguments refused before anything reaches the chip."""

import ast
import math
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import vmx7804
import vmx7804._core
from conftest import commands, read_trace

ALL_BUT_COMMAND = [name for name in vmx7804.register_names() if name != "COMMAND"]


def test_read_by_name_or_number_with_the_table_width(session):
    session.write("PRESET_AMOUNT", 0x01020304)
    assert session.read("PRESET_AMOUNT") == 0x01020304
    assert session.read("preset_amount") == 0x01020304
    assert session.read(0x1F) == 0x01020304
    session.write(0x23, 0x480)
    assert session.read("OP_MODE") == 0x480


@pytest.mark.parametrize(
    "register, written, read_back",
    [
        ("COUNTER", -5, -5),  # COUNTER reads back signed
        ("COUNTER", 0xFFFFFFFF, -1),
        ("COUNTER", 2**31 - 1, 2**31 - 1),
        ("RAMPDOWN_POINT", 0xFFFFFF, 0xFFFFFF),  # the others as unsigned words
        ("PRESET_AMOUNT", 0x80000000, 0x80000000),
    ],
)
def test_values_in_the_register_width(session, register, written, read_back):
    session.write(register, written)
    assert session.read(register) == read_back


def test_registers_are_one_batch_of_every_register_but_command(session, trace_path):
    session.write("PRESET_AMOUNT", 0x01020304)
    session.write("COUNTER", -7)
    before = len(read_trace(trace_path))
    values = session.registers()
    assert list(values) == ALL_BUT_COMMAND
    assert values["PRESET_AMOUNT"] == 0x01020304
    assert values["COUNTER"] == -7
    batch = read_trace(trace_path)[before:]
    assert [a.register for a in batch] == ALL_BUT_COMMAND
    assert {a.time_us for a in batch} == {batch[0].time_us}  # sent together


def test_out_and_back_with_move_and_wait(session, trace_path):
    session.set_speed(fl=100, fh=800, acc=0.3, dec=0.3)
    session.move(1600)
    moving = session.status()  # move returns once the command is sent
    assert moving.condition != 0
    waited = session.wait(timeout=10)
    assert 1.0 < waited < 10
    assert session.read("COUNTER") == 1600
    session.move(-1600)
    session.wait(timeout=10)
    assert session.read("COUNTER") == 0
    assert commands(trace_path) == ["0x43", "0x43"]


def test_set_speed_fl_start_runs_at_fl(session, trace_path):
    session.set_speed(fl=200, start="fl")
    session.move(40)
    assert session.wait(timeout=5) > 0.1
    assert session.read("COUNTER") == 40
    assert commands(trace_path) == ["0x40"]  # moves start the way set_speed set the profile


@pytest.mark.parametrize("decelerate, code", [(False, "0x31"), (True, "0x32")])
def test_jog_and_stop(session, trace_path, decelerate, code):
    session.set_speed(fl=100, fh=800, acc=0.3, dec=0.3, s_curve=True)
    session.jog("minus")
    session.stop(decelerate=decelerate)
    session.wait(timeout=5)
    assert session.read("COUNTER") <= 0
    assert commands(trace_path) == ["0x43", code]


def test_sequence_runs_out_and_back(session, trace_path):
    took = session.sequence()
    assert 2.0 < took < 40
    assert session.read("COUNTER") == 0
    assert commands(trace_path) == ["0x43", "0x43"]


def test_status_is_an_immutable_reading(session):
    session.set_speed(fl=100, start="fl")
    session.jog("plus")
    r = session.status()
    assert isinstance(r, vmx7804.Reading)
    assert r.condition == 7 and r.condition_name == "FL Const"
    assert r.speed_hz == pytest.approx(100, rel=0.05)
    assert isinstance(r.counter, int) and r.counter >= 0
    assert r.status >> 24 & 0xF == 7
    assert (r.mel, r.pel, r.org, r.stp) == (False, False, False, False)
    assert r.ports == (False, False, False, False)
    assert r._fields == vmx7804.Reading.__match_args__
    assert list(r._asdict()) == list(r._fields)
    with pytest.raises(AttributeError):
        r.counter = 5
    with pytest.raises(AttributeError):
        r.extra = 1
    session.stop()
    stopped = session.status()
    assert stopped.condition_name == "Cessation"
    assert stopped == session.status() and hash(stopped) == hash(session.status())
    assert stopped != r
    assert repr(stopped).startswith("Reading(condition=0, condition_name='Cessation', counter=")


def test_monitor_keeps_its_schedule_and_bound(session):
    readings = list(session.monitor(interval=0.01, duration=0.05))
    assert 1 <= len(readings) <= 6  # at 0, 0.01, ... 0.05 s, fewer when a reading came late
    assert all(isinstance(r, vmx7804.Reading) for r in readings)
    assert len(list(session.monitor(interval=0.5, duration=0))) == 1
    endless = session.monitor(interval=0.001)
    assert [next(endless).condition for _ in range(3)] == [0, 0, 0]


def test_chip_error_carries_code_and_name(session, trace_path):
    with pytest.raises(vmx7804.ChipError) as error:
        session.set_speed(fl=100, fh=1e9, acc=0.3, dec=0.3)
    assert (error.value.code, error.value.name) == (0x4005, "ERR_SPEED_RANGE")
    assert "ERR_SPEED_RANGE" in str(error.value)
    with pytest.raises(vmx7804.ChipError) as error:
        session.set_speed(fl=100, fh=800, acc=0, dec=0.3)
    assert (error.value.code, error.value.name) == (0x4006, "ERR_RAMP_TIME")
    assert not isinstance(error.value, vmx7804.ChipTimeout)



def test_a_board_gone_gives_none_fields_and_read_and_write_errors(trace_path):
    with pytest.warns(vmx7804.StopNotConfirmed), \
            vmx7804._core._open_unpaced(trace=trace_path, unplug_after=0) as s:
        assert all(value is None for value in s.status()._asdict().values())
        failures = [
            (lambda: s.read("COUNTER"), -1, "ERR_READ"),
            (s.registers, -1, "ERR_READ"),
            (lambda: s.write("OP_MODE", 1), -2, "ERR_WRITE"),
            (s.wait, -1, "ERR_READ"),
            (s.sequence, -1, "ERR_READ"),
        ]
        for call, code, name in failures:
            with pytest.raises(vmx7804.ChipError) as error:
                call()
            assert (error.value.code, error.value.name) == (code, name)
            assert not isinstance(error.value, vmx7804.ChipTimeout)


NOT_CONFIRMED = "the stop may not have reached the chip: bridge gone: the axis may still be moving"


def after_a_cable_bump(trace_path, back):
    """A session in a jog whose bridge was pulled (noticed by a failed reading), and put back
    when `back`."""
    s = vmx7804._core._open_unpaced(trace=trace_path)
    s.set_speed(fl=100, start="fl")
    s.jog("plus")
    vmx7804._core._unplug(s)
    assert s.status().condition is None
    if back:
        vmx7804._core._replug(s)
    return s


def end_session(s, how):
    if how == "stop":
        s.stop()
    elif how == "close":
        s.close()
    # "deleted": the caller drops its reference, the last one


@pytest.mark.parametrize("how", ["stop", "close", "deleted"])
def test_after_a_cable_bump_the_stop_reaches_the_chip_that_is_back(trace_path, how):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = after_a_cable_bump(trace_path, back=True)
        end_session(s, how)
        del s
    lines = trace_path.read_text().splitlines()
    bring_ups = [i for i, line in enumerate(lines) if line == "# bridge: DLP-USB2 ready."]
    assert len(bring_ups) == 2  # at open(), and for the stop
    back = bring_ups[1]
    stop, status = lines[back + 1].split(), lines[back + 2].split()
    assert (stop[2], stop[3], stop[5]) == ("COMMAND/1", "0x31", "RESULT_OK")
    assert (status[2], status[5]) == ("STATUS/4", "RESULT_OK")
    assert int(status[3], 16) >> 24 == 0  # the chip is stopped


@pytest.mark.parametrize("how", ["stop", "close", "deleted"])
def test_a_stop_while_the_bridge_stays_away_says_so(trace_path, how):
    s = after_a_cable_bump(trace_path, back=False)
    if how == "stop":
        with pytest.raises(vmx7804.BridgeError, match=f"^{NOT_CONFIRMED}$"):
            s.stop()
    with pytest.warns(vmx7804.StopNotConfirmed, match=f"^{NOT_CONFIRMED}$"):
        end_session(s, "close" if how == "stop" else how)
        del s
    assert trace_path.read_text().splitlines().count("# bridge: DLP-USB2 ready.") == 1


def test_the_exit_hook_warns_of_a_stop_that_was_not_confirmed(trace_path):
    script = (
        "import vmx7804, vmx7804._core\n"
        f"s = vmx7804._core._open_unpaced(trace={str(trace_path)!r})\n"
        "s.jog('plus')\n"
        "vmx7804._core._unplug(s)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert f"StopNotConfirmed: {NOT_CONFIRMED}" in done.stderr
    assert f"# stop: {NOT_CONFIRMED}" in trace_path.read_text()


def test_wait_that_times_out_stops_the_chip_first(session, trace_path):
    session.set_speed(fl=100, start="fl")
    session.jog("plus")
    with pytest.raises(vmx7804.ChipTimeout) as error:
        session.wait(timeout=0.2)
    assert isinstance(error.value, vmx7804.ChipError)
    assert (error.value.code, error.value.name, error.value.timeout) == (0, "RESULT_OK", 0.2)
    assert str(error.value).endswith("within 0.200 s; stop confirmed")
    assert commands(trace_path) == ["0x40", "0x31"]
    assert [a.register for a in read_trace(trace_path)[-2:]] == ["COMMAND", "STATUS"]
    assert session.status().condition == 0


def test_no_bridge_is_a_bridge_error():
    with pytest.raises(vmx7804.BridgeError) as error:
        vmx7804.open(device="no-such-serial")
    assert error.value.status_text == "USB1 not responding"
    assert error.value.reason == "no-such-serial not found"
    assert str(error.value) == "USB1 not responding: no-such-serial not found"


def test_closed_session_refuses_calls(trace_path):
    s = vmx7804.open(simulate=True, trace=trace_path)
    s.close()
    s.close()
    assert s.closed
    for call in (lambda: s.read("COUNTER"), s.status, s.registers, lambda: s.move(1), s.wait):
        with pytest.raises(vmx7804.BridgeError, match="closed"):
            call()
    assert commands(trace_path) == ["0x31"]  # the stop on the end, once


def test_context_that_ends_in_an_exception_stops_the_chip_and_closes(trace_path):
    with pytest.raises(RuntimeError, match="rig fault"):
        with vmx7804.open(simulate=True, trace=trace_path) as s:
            s.set_speed(fl=100, start="fl")
            s.jog("plus")
            raise RuntimeError("rig fault")
    assert s.closed
    assert commands(trace_path) == ["0x40", "0x31"]
    # Nothing after the stop but the one look at STATUS that confirms it.
    assert [a.register for a in read_trace(trace_path)[-2:]] == ["COMMAND", "STATUS"]


def test_trace_that_cannot_be_made_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="cannot write the trace"):
        vmx7804.open(simulate=True, trace=tmp_path / "missing" / "t.trace")


@pytest.mark.parametrize(
    "device, shown",
    [
        ("\x1b]0;owned\x07", "\\x1b]0;owned\\x07"),
        ("\u009b2J", "\\xc2\\x9b2J"),
        ("a\\b\r\nc", "a\\\\b\\x0d\\x0ac"),
    ],
    ids=["title escape", "C1 CSI", "backslash and line break"],
)
def test_bridge_error_shows_a_name_escaped(device, shown):
    with pytest.raises(vmx7804.BridgeError) as error:
        vmx7804.open(device=device)
    assert error.value.reason == shown + " not found"
    assert str(error.value) == "USB1 not responding: " + shown + " not found"


def test_trace_name_that_is_no_utf8_is_an_os_error_with_its_bytes_escaped(tmp_path):
    folder = bytes(tmp_path) + b"/missing\xff\x9b"
    with pytest.raises(OSError) as error:
        vmx7804.open(simulate=True, trace=folder + b"/t.trace")
    assert "missing\\xff\\x9b/t.trace" in str(error.value)
    assert "cannot write the trace" in str(error.value)


def register_value_cases():
    """The rows of the one table of register value texts (tests/support/register_values.tsv)
    whose text is a number, as the int it stands for: the module takes ints, not texts."""
    table = Path(__file__).resolve().parents[1] / "support" / "register_values.tsv"
    cases = []
    for line in table.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        what, cell, register, text, outcome = line.split("\t")
        number = text.strip()
        sign = -1 if number.startswith("-") else 1
        digits = number[1:] if number[:1] in ("+", "-") else number
        hexadecimal = cell == "hex" or digits[:2].lower() == "0x"
        if digits[:2].lower() == "0x":
            digits = digits[2:]
        alphabet = "0123456789abcdefABCDEF" if hexadecimal else "0123456789"
        if not digits or any(c not in alphabet for c in digits):
            continue  # a text that is no number has no int
        value = sign * int(digits, 16 if hexadecimal else 10)
        if outcome.startswith("= "):
            cases.append(pytest.param(register, value, int(outcome[2:], 16), None, id=what))
        else:
            # The refusal echoes the number as given: an int is given in decimal.
            prefixed = cell == "any" or text.strip().lstrip("+-")[:2].lower() == "0x"
            as_read = number if prefixed else number[: len(number) - len(digits)] + "0x" + digits
            error = outcome[2:].replace(f"; {as_read} is out", f"; {value} is out")
            cases.append(pytest.param(register, value, None, error, id=what))
    return cases


@pytest.mark.parametrize("register, value, word, error", register_value_cases())
def test_write_takes_the_register_value_table(session, trace_path, register, value, word, error):
    before = read_trace(trace_path)
    if error is None:
        session.write(register, value)
        written = [a for a in read_trace(trace_path)[len(before):] if a.kind == "write"]
        assert [(a.register, int(a.value, 16)) for a in written] == [(register, word)]
    else:
        with pytest.raises(ValueError) as refused:
            session.write(register, value)
        assert str(refused.value) == error
        assert read_trace(trace_path) == before


BAD_CALLS = [
    ("unknown register name", ValueError, lambda s: s.read("NOPE")),
    ("register number not in the table", ValueError, lambda s: s.read(0x99)),
    ("negative register number", ValueError, lambda s: s.read(-1)),
    ("huge register number", ValueError, lambda s: s.read(2**70)),
    ("register as float", TypeError, lambda s: s.read(46.0)),
    ("register as bool", TypeError, lambda s: s.read(True)),
    ("value too large", ValueError, lambda s: s.write("COUNTER", 2**32)),
    ("value too small", ValueError, lambda s: s.write("OP_MODE", -(2**15) - 1)),
    ("command byte too large", ValueError, lambda s: s.write("COMMAND", 256)),
    ("value as str", TypeError, lambda s: s.write("OP_MODE", "1")),
    ("value beyond 64 bits", ValueError, lambda s: s.write("OP_MODE", 2**64)),
    ("ramped profile without fh", ValueError, lambda s: s.set_speed(fl=100)),
    ("unknown start", ValueError,
     lambda s: s.set_speed(fl=100, fh=800, acc=0.3, dec=0.3, start="up")),
    ("fh with an fl start", ValueError, lambda s: s.set_speed(fl=100, fh=800, start="fl")),
    ("s-curve with an fl start", ValueError,
     lambda s: s.set_speed(fl=100, s_curve=True, start="fl")),
    ("speed not finite", ValueError, lambda s: s.set_speed(fl=math.nan, start="fl")),
    ("ramp time infinite", ValueError,
     lambda s: s.set_speed(fl=100, fh=800, acc=math.inf, dec=0.3)),
    ("speed as str", TypeError, lambda s: s.set_speed(fl="100", start="fl")),
    ("s-curve as int", TypeError, lambda s: s.set_speed(fl=100, start="fl", s_curve=1)),
    ("move beyond 32 bits", ValueError, lambda s: s.move(2**31)),
    ("move as float", TypeError, lambda s: s.move(16.0)),
    ("unknown jog direction", ValueError, lambda s: s.jog("up")),
    ("decelerate as int", TypeError, lambda s: s.stop(decelerate=1)),
    ("zero timeout", ValueError, lambda s: s.wait(timeout=0)),
    ("negative timeout", ValueError, lambda s: s.wait(timeout=-1)),
    ("timeout beyond a day", ValueError, lambda s: s.wait(timeout=86401)),
    ("timeout not a number", ValueError, lambda s: s.wait(timeout=math.nan)),
    ("timeout as str", TypeError, lambda s: s.wait(timeout="1")),
    ("monitor interval zero", ValueError, lambda s: s.monitor(interval=0)),
    ("monitor interval too long", ValueError, lambda s: s.monitor(interval=61)),
    ("monitor duration negative", ValueError, lambda s: s.monitor(duration=-1)),
]


@pytest.mark.parametrize(
    "error, call", [(e, c) for _, e, c in BAD_CALLS], ids=[what for what, _, _ in BAD_CALLS]
)
def test_bad_arguments_send_nothing(session, trace_path, error, call):
    before = read_trace(trace_path)
    with pytest.raises(error):
        call(session)
    assert read_trace(trace_path) == before


@pytest.mark.parametrize(
    "error, arguments",
    [
        (ValueError, dict(simulate=True, device="")),
        (TypeError, dict(simulate="yes")),
        (TypeError, dict(simulate=True, device=7)),
        (TypeError, dict(simulate=True, trace=7)),
    ],
    ids=["empty device", "simulate as str", "device as int", "trace as int"],
)
def test_bad_open_arguments(error, arguments):
    with pytest.raises(error):
        vmx7804.open(**arguments)




def public_names(names):
    return {n for n in names if not n.startswith("__") and not n.startswith("_pybind11")}


def test_type_stub_names_what_the_module_has():
    stub = ast.parse((Path(vmx7804.__file__).parent / "__init__.pyi").read_text())
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    functions = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)}
    assert functions | set(classes) - {"BridgeInfo"} == set(vmx7804.__all__) - {"__version__"}
    for name in ("Session", "Reading", "Monitor"):
        declared = {n.name for n in classes[name].body if isinstance(n, ast.FunctionDef)}
        assert public_names(declared) == public_names(dir(getattr(vmx7804, name))) - {"_fields"}
    register_names = next(
        n.value for n in stub.body if isinstance(n, ast.Assign) and n.targets[0].id == "RegisterName")
    literal = {e.value for e in ast.walk(register_names) if isinstance(e, ast.Constant)}
    assert literal == set(vmx7804.register_names())


@pytest.mark.parametrize(
    "extension, message",
    [
        (None, "vmx7804's extension is not built in "),
        ("_core.cpython-39-x86_64-linux-gnu.so",
         f"vmx7804 is built for {vmx7804._BUILT_FOR} (Python {vmx7804._BUILT_FOR_VERSION}); "
         f"this is {sys.executable} "),
    ],
    ids=["not built", "built for another interpreter"],
)
def test_an_extension_that_cannot_load_says_why(tmp_path, extension, message):
    package = tmp_path / "vmx7804"
    package.mkdir()
    (package / "__init__.py").write_text(Path(vmx7804.__file__).read_text())
    if extension:
        (package / extension).write_bytes(b"")
    done = subprocess.run([sys.executable, "-c", "import vmx7804"], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert done.returncode == 1
    assert f"ImportError: {message}" in done.stderr


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.wait(timeout=86401),
         "timeout must be a time in seconds more than 0 to 86400, not 86401"),
        (lambda s: s.wait(timeout=-0.5),
         "timeout must be a time in seconds more than 0 to 86400, not -0.5"),
        (lambda s: s.monitor(interval=0.0005),
         "interval must be a time in seconds from 0.001 to 60, not 0.0005"),
    ],
    ids=["whole", "fraction", "small"],
)
def test_range_errors_give_numbers_as_written(session, call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(session)
