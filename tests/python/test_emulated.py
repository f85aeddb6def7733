"""The module on the emulated FT2232 through the real FtdiLibrary, libftdi1 and libusb: run
under vmx7804-emulated, which plugs the part in as bus 1 port 1 with serial VMX00001."""

import pytest

import vmx7804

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
