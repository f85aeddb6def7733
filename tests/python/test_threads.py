"""Waits and threads: Ctrl-C during a wait stops the chip before KeyboardInterrupt reaches
the caller, a wait lets other Python threads run, and calls from several threads reach the
bridge one exchange at a time."""

import os
import signal
import threading
import time

import pytest

import vmx7804
from conftest import commands, read_trace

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
    assert any(a.register == "STATUS" for a in accesses[:-1])  # it was polling when cut short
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


def test_a_call_waits_for_another_threads_wait_with_the_gil_released(session, trace_path):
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
    begin = time.monotonic()
    reading = session.status()  # needs the session the wait holds
    end = time.monotonic()
    waiter.join(DEADLINE)
    ticker.done.set()
    ticker.join()
    assert len(timeouts) == 1
    assert reading.condition == 0  # taken after the wait ran out and stopped the chip
    assert ticker.between(begin, end) >= 10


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


def test_close_while_another_thread_waits_stops_the_chip_at_once(trace_path):
    s = vmx7804.open(simulate=True, trace=trace_path)
    start_jog(s)
    waiter = threading.Thread(target=lambda: pytest.raises(Exception, s.wait, timeout=DEADLINE))
    waiter.start()
    time.sleep(0.2)  # the wait is under way, holding the session
    begin = time.monotonic()
    s.close()
    took = time.monotonic() - begin
    waiter.join(DEADLINE)
    assert not waiter.is_alive()
    assert took < DEADLINE / 2, "close() waited for the other thread's wait to run out"
    assert commands(trace_path)[-1] == "0x31"


def test_a_daemon_thread_waiting_at_the_exit_stops_the_chip(tmp_path):
    """The interpreter ends while a daemon thread waits: the session still stops the chip and
    the process ends normally."""
    import subprocess
    import sys

    trace = tmp_path / "exit.trace"
    script = (
        "import threading, time, vmx7804\n"
        f"s = vmx7804.open(simulate=True, trace={str(trace)!r})\n"
        "s.set_speed(fl=100, start='fl')\n"
        "s.jog('plus')\n"
        "threading.Thread(target=s.wait, kwargs={'timeout': 30}, daemon=True).start()\n"
        "time.sleep(0.2)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], timeout=DEADLINE, env=os.environ)
    assert done.returncode == 0
    assert commands(trace)[-1] == "0x31"
