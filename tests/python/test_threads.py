"""Waits and threads: Ctrl-C during a wait stops the chip before KeyboardInterrupt reaches
the caller, a wait lets other Python threads run, and calls from several threads reach the
bridge one exchange at a time."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import vmx7804
import vmx7804._core
from conftest import commands, open_session, read_trace

DEADLINE = 30.0  # seconds; every loop below that waits for a condition gives up by then


class Ticker(threading.Thread):
    """Counts in Python, a millisecond apart, until stopped: it runs only while nobody holds
    the GIL."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ticks = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.001)

    def between(self, begin, end):
        return sum(begin <= t <= end for t in self.ticks)


def interrupt_soon(delay=0.2):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def start_jog(s):
    s.set_speed(fl=100, start="fl")
    s.jog("plus")


@pytest.mark.parametrize(
    "start, wait",
    [
        (start_jog, lambda s: s.wait(timeout=DEADLINE)),
        # The sequence's move out takes seconds: Ctrl-C comes during its first wait.
        (lambda s: None, lambda s: s.sequence()),
        # Between two readings of the monitor, as vmx7804ctl's monitor.
        (start_jog, lambda s: list(s.monitor(interval=0.05, duration=DEADLINE))),
    ],
    ids=["wait", "sequence", "monitor"],
)
def test_ctrl_c_during_a_wait_stops_the_chip(session, trace_path, sigint_raises, start, wait):
    start(session)
    timer = interrupt_soon()
    begin = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        wait(session)
    timer.join()
    assert time.monotonic() - begin < DEADLINE
    assert commands(trace_path)[-1] == "0x31"
    accesses = read_trace(trace_path)
    assert any(a.register == "STATUS" for a in accesses[:-2])  # it was polling when cut short
    assert [a.register for a in accesses[-2:]] == ["COMMAND", "STATUS"]  # the stop, its look
    assert session.status().condition == 0
    session.set_speed(fl=100, start="fl")  # the session goes on: the cancel was cleared
    session.move(5)
    session.wait(timeout=5)


def test_a_wait_lets_other_threads_run(session):
    session.set_speed(fl=100, start="fl")
    session.move(100)  # one second at FL
    ticker = Ticker()
    ticker.start()
    begin = time.monotonic()
    session.wait(timeout=DEADLINE)
    end = time.monotonic()
    ticker.done.set()
    ticker.join()
    assert end - begin > 0.5
    assert ticker.between(begin, end) >= 20


def wait_for_poll_after_start(trace_path):
    """Returns once the trace shows a STATUS poll after the last start command."""
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        accesses = read_trace(trace_path)
        starts = [i for i, a in enumerate(accesses) if a.register == "COMMAND"]
        if starts and any(a.register == "STATUS" for a in accesses[starts[-1] + 1 :]):
            return
        time.sleep(0.005)
    pytest.fail("the wait never polled")


def test_a_call_runs_between_another_threads_wait_polls_with_the_gil_released(session,
                                                                           trace_path):
    start_jog(session)
    timeouts = []

    def wait_out():
        try:
            session.wait(timeout=1.0)
        except vmx7804.ChipTimeout as timeout:
            timeouts.append(timeout)

    waiter = threading.Thread(target=wait_out)
    waiter.start()
    wait_for_poll_after_start(trace_path)
    ticker = Ticker()
    ticker.start()
    reading = session.status()  # between two of the wait's polls, not after the whole wait
    waiter.join(DEADLINE)
    ticker.done.set()
    ticker.join()
    assert len(timeouts) == 1
    assert reading.condition != 0  # the jog still runs: the wait had not yet run out
    assert len(ticker.ticks) >= 10  # the GIL stayed free while the wait ran


def test_calls_from_several_threads_are_one_exchange_at_a_time(session):
    session.write("PRESET_AMOUNT", 0x01020304)
    session.write("COUNTER", -12345)
    seen = []

    def reader():
        for _ in range(40):
            seen.append((session.read("PRESET_AMOUNT"), session.read("COUNTER")))
            seen.append(tuple(session.registers()[n] for n in ("PRESET_AMOUNT", "COUNTER")))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    assert seen == [(0x01020304, -12345)] * 320


def ends_with_the_stop(trace_path):
    """The trace ends with the stop and the one STATUS read that looks at it."""
    last = read_trace(trace_path)[-2:]
    return [(a.register, a.value) for a in last][0] == ("COMMAND", "0x31") and \
        last[1].register == "STATUS"


def test_ctrl_c_during_a_monitor_reading_stops_the_chip(session, trace_path, sigint_raises):
    """At a 1 ms interval the readings (about 3 ms each) follow each other with no sleep
    between, so the Ctrl-C lands in a reading; list() takes them with no Python code between,
    so only the monitor can see it."""
    for delay in random.Random(7804).sample(range(5, 60), 12):
        start_jog(session)
        timer = interrupt_soon(delay / 1000)
        with pytest.raises(KeyboardInterrupt):
            list(session.monitor(interval=0.001, duration=DEADLINE))
        timer.join()
        assert ends_with_the_stop(trace_path), f"no stop after a Ctrl-C at {delay} ms"
        assert session.status().condition == 0


def when(condition, then):
    """Starts a thread that runs `then` once `condition` holds (within DEADLINE)."""

    def watch():
        deadline = time.monotonic() + DEADLINE
        while not condition():
            if time.monotonic() > deadline:
                return
            time.sleep(0.001)
        then()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return watcher


@pytest.mark.parametrize("how", ["ctrl-c", "close"])
def test_waits_of_other_threads_end_with_their_own_exception(trace_path, sigint_raises, how):
    """Two threads wait (one polls, one is queued behind it); the main thread's Ctrl-C in its
    own wait, or its close(), ends both at once with WaitCancelled, and the stop is the last
    thing sent."""
    s = vmx7804.open(simulate=True, trace=trace_path)
    start_jog(s)
    ended = []

    def waiter():
        begin = time.monotonic()
        try:
            s.wait(timeout=DEADLINE)
            ended.append(("returned", ""))
        except Exception as error:  # noqa: BLE001: the test looks at which one
            ended.append((type(error).__name__, getattr(error, "cause", str(error))))
        ended.append(time.monotonic() - begin)

    threads = [threading.Thread(target=waiter) for _ in range(2)]
    for t in threads:
        t.start()
    if how == "ctrl-c":
        when(lambda: vmx7804._core._waits(s) == 3, lambda: os.kill(os.getpid(), signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            s.wait(timeout=DEADLINE)
        cause = "KeyboardInterrupt in the main thread"
    else:
        deadline = time.monotonic() + DEADLINE
        while vmx7804._core._waits(s) < 2 and time.monotonic() < deadline:
            time.sleep(0.001)
        s.close()
        cause = "close()"
    for t in threads:
        t.join(DEADLINE)
    outcomes = [e for e in ended if isinstance(e, tuple)]
    assert outcomes == [("WaitCancelled", cause)] * 2
    assert all(took < DEADLINE / 2 for took in ended if isinstance(took, float))
    assert ends_with_the_stop(trace_path)
    s.close()


def run_script(script, timeout=DEADLINE):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout, env=os.environ)


def test_a_daemon_thread_waiting_at_the_exit_stops_the_chip(tmp_path):
    """The interpreter ends while a daemon thread waits: the session still stops the chip and
    the process ends normally."""
    trace = tmp_path / "exit.trace"
    script = (
        "import threading, time, vmx7804\n"
        f"s = vmx7804.open(simulate=True, trace={str(trace)!r})\n"
        "s.set_speed(fl=100, start='fl')\n"
        "s.jog('plus')\n"
        "threading.Thread(target=s.wait, kwargs={'timeout': 30}, daemon=True).start()\n"
        "time.sleep(0.2)\n"
    )
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    assert ends_with_the_stop(trace)


# How the main thread ends while a non-daemon thread waits for a move of 60 s (a jog) or of
# 0.2 s (20 pulses at 100 Hz): the code that ends it, its exit status, and what the waiting
# thread sees.
MAIN_THREAD_ENDS = [
    ("exception", "s.jog('plus')", "raise RuntimeError('rig fault')", 1,
     "cancelled: the main thread's end by an exception"),
    ("exception, own excepthook", "s.jog('plus')",
     "sys.excepthook = lambda *a: print('own hook')\nraise RuntimeError('rig fault')", 1,
     "cancelled: the main thread's end by an exception"),
    ("ctrl-c", "s.jog('plus')", "os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(60)", -2,
     "cancelled: the main thread's end by an exception"),
    ("normal end", "s.move(20)", "pass", 0, "waited"),
    ("sys.exit", "s.move(20)", "sys.exit(3)", 3, "waited"),
]


@pytest.mark.parametrize(
    "start, end, status, seen", [row[1:] for row in MAIN_THREAD_ENDS],
    ids=[row[0] for row in MAIN_THREAD_ENDS])
def test_a_non_daemon_thread_waiting_when_the_main_thread_ends(tmp_path, start, end, status,
                                                               seen):
    """Died of an exception or a signal: the wait is cancelled and the chip stopped before
    Python joins the thread (the wait's own bound, 60 s, is beyond the test's). A normal end
    leaves the thread to finish its wait."""
    trace = tmp_path / "main.trace"
    script = (
        "import os, signal, sys, threading, time, vmx7804, vmx7804._core\n"
        f"s = vmx7804.open(simulate=True, trace={str(trace)!r})\n"
        "s.set_speed(fl=100, start='fl')\n"
        f"{start}\n"
        "def waiter():\n"
        "    try:\n"
        "        s.wait(timeout=60)\n"
        "        print('waited', flush=True)\n"
        "    except vmx7804.WaitCancelled as e:\n"
        "        print('cancelled:', e.cause, flush=True)\n"
        "threading.Thread(target=waiter).start()\n"
        "while vmx7804._core._waits(s) == 0:\n"
        "    time.sleep(0.001)\n"
        f"{end}\n"
    )
    done = run_script(script)
    assert done.returncode == status, done.stderr
    assert seen in done.stdout.splitlines()
    assert ends_with_the_stop(trace)
    if seen == "waited":  # the move ran to its end, and the stop came at the exit
        assert commands(trace) == ["0x40", "0x31"]
