"""A rig test on a labgrid target: out and back, and the register table, on the chip that
the target's VMX7804Driver serves. labgrid finds the part, pytest's --junitxml writes the
report a CI server reads:

    /usr/bin/python3 -m pytest --lg-env examples/labgrid/env.yaml \\
        --junitxml=results.xml examples/labgrid/test_rig.py
"""

import pytest

PULSES = 1600


@pytest.fixture
def chip(target):
    # Activating the driver starts the daemon for the target's part; the chip is left at rest
    # whatever a test did, for the next one.
    driver = target.get_driver("VMX7804Driver")
    yield driver.session
    driver.session.stop()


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


def test_register_table(chip, record_property):
    chip.write("PRESET_AMOUNT", 0x01020304)
    table = chip.registers()
    for name, value in table.items():
        record_property(name, f"0x{value & 0xFFFFFFFF:08X}")
    assert "COMMAND" not in table
    assert table["PRESET_AMOUNT"] == 0x01020304
    assert table["STATUS"] >> 24 & 0xF == 0, "the chip is not at rest"
