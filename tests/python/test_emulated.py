"""The module on the emulated FT2232 through the real FtdiLibrary, libftdi1 and libusb: run
under vmx7804-emulated, which plugs the part in as bus 1 port 1 with serial VMX00001."""

import pytest

import vmx7804
from conftest import Daemon, commands

EMULATED = {
    "name": "VMX00001",  # as open(device=...) takes it
    "serial": "VMX00001",
    "description": "Dual RS232",
    "path": "1-1",
    "state": "ok",
}


def test_list_bridges_shows_the_part_with_the_keys_and_name_of_vmx7804ctl_list():
    assert vmx7804.list_bridges() == [EMULATED]


@pytest.mark.parametrize("device", [None, "VMX00001", "1-1"], ids=["only one", "serial", "path"])
def test_open_chooses_the_bridge(device):
    with vmx7804.open(device=device) as s:
        assert s.status_text == "DLP-USB2 ready."
        assert s.bridge == EMULATED
        s.write("PRESET_AMOUNT", 0x01020304)
        assert s.read("PRESET_AMOUNT") == 0x01020304
        assert s.registers()["PRESET_AMOUNT"] == 0x01020304
        assert s.status().condition == 0



def test_a_bridge_held_by_a_session_is_busy():
    with vmx7804.open():
        assert vmx7804.list_bridges() == [dict(EMULATED, state="busy")]
        with pytest.raises(vmx7804.BridgeError) as error:
            vmx7804.open()
    assert error.value.reason == "VMX00001 is busy: another program holds it"
    assert vmx7804.list_bridges() == [EMULATED]  # the with block closed it


def test_a_served_part_runs_its_move_for_a_client_and_the_daemon_holds_it(tmp_path):
    trace = tmp_path / "daemon.trace"
    daemon = Daemon(tmp_path, trace, simulate=False)
    try:
        with vmx7804.connect(daemon.socket) as s:
            assert s.status_text == "DLP-USB2 ready."
            assert s.bridge["serial"] == "VMX00001"
            s.set_speed(fl=2000, start="fl")
            s.move(400)
            s.wait(timeout=5)
            assert s.read("COUNTER") == 400
            s.write("COUNTER", 0)  # the part outlives the test: the next one starts at 0
            # The daemon holds the part: to everyone else it is busy.
            assert vmx7804.list_bridges() == [dict(EMULATED, state="busy")]
    finally:
        assert daemon.end() == 0, daemon.log.read_text()
    assert commands(trace)[-1] == "0x31"  # the daemon's end stopped the chip
