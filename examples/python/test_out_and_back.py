"""A rig test in pytest: program the profile, move out and back, and check what the chip shows
after each step.

On the rig (the only bridge, or the one VMX7804_DEVICE names):
    python3 -m pytest examples/python/test_out_and_back.py
On the simulated board:
    VMX7804_SIMULATE=1 python3 -m pytest examples/python/test_out_and_back.py
For a CI server, add --junitxml=results.xml.
"""

import os

import pytest

import vmx7804

PULSES = 1600


@pytest.fixture
def chip():
    # The with block stops the chip and closes the bridge however the test ends.
    with vmx7804.open(
        simulate=os.environ.get("VMX7804_SIMULATE") == "1",
        device=os.environ.get("VMX7804_DEVICE"),
    ) as session:
        yield session


def test_chip_is_at_rest_with_no_limit_reached(chip):
    reading = chip.status()
    assert reading.condition_name == "Cessation"
    assert not reading.mel and not reading.pel


def test_out_and_back(chip):
    chip.set_speed(fl=100, fh=800, acc=0.3, dec=0.3)
    home = chip.read("COUNTER")

    chip.move(PULSES)
    assert chip.status().condition != 0, "the move did not start"
    chip.wait(timeout=10)
    assert chip.read("COUNTER") == home + PULSES

    chip.move(-PULSES)
    chip.wait(timeout=10)
    assert chip.read("COUNTER") == home
    assert chip.status().speed_hz == 0


def test_speed_beyond_the_chip_is_refused(chip):
    with pytest.raises(vmx7804.ChipError) as refused:
        chip.set_speed(fl=100, fh=1e9, acc=0.3, dec=0.3)
    assert refused.value.name == "ERR_SPEED_RANGE"
