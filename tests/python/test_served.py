"""The served session as Python sees it: the lease of a shared rig, a stop from an observer,
the daemon found in the runtime folder or reached through a socket of another name."""

import os
import shutil

import pytest

import vmx7804
from conftest import Daemon, commands, short_folder


@pytest.fixture
def daemon(tmp_path, trace_path):
    d = Daemon(tmp_path, trace_path)
    yield d
    assert d.end() == 0, d.log.read_text()


def test_a_write_while_another_client_controls_the_rig_says_who(daemon, trace_path):
    with vmx7804.connect(daemon.socket) as controller, vmx7804.connect(daemon.socket) as observer:
        controller.set_speed(fl=100, start="fl")
        controller.jog("plus")
        with pytest.raises(vmx7804.ChipError) as refused:
            observer.write("FL_SPEED", 5)
        assert refused.value.name == "ERR_WRITE"
        assert "the rig is controlled by uid " in str(refused.value)
        assert "vmx7804 (Python) pid " in str(refused.value)
        # Reading is open to every client, and so is the stop.
        assert observer.status().condition != 0
        observer.stop()
        assert commands(trace_path)[-1] == "0x31"
        controller.close()
        observer.write("FL_SPEED", 5)
        assert observer.read("FL_SPEED") == 5


def test_the_only_daemon_in_the_runtime_folder_is_found(trace_path, monkeypatch):
    tmp_path = short_folder()  # the runtime folder: its sockets' paths must stay short
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    monkeypatch.delenv("RUNTIME_DIRECTORY", raising=False)
    with pytest.raises(vmx7804.BridgeError, match="no vmx7804d serves a bridge in "):
        vmx7804.connect()
    (tmp_path / "vmx7804").mkdir(mode=0o700)
    served = Daemon(tmp_path / "vmx7804", trace_path)
    # The daemon's own name for its socket: the bridge's, as the runtime folder's sockets are.
    os.rename(served.socket, tmp_path / "vmx7804" / "VMXSIM01\\x40sim\\x2d1.sock")
    try:
        with vmx7804.connect() as s:
            assert s.read("STATUS") == 0
        with pytest.raises(vmx7804.BridgeError, match="no vmx7804d serves the bridge 'other'"):
            vmx7804.connect(device="other")
        with vmx7804.connect(device="VMXSIM01") as s:
            assert s.read("STATUS") == 0
    finally:
        assert served.end() == 0
        shutil.rmtree(tmp_path)


def test_a_socket_of_another_name_reaches_the_daemon(daemon):
    folder = short_folder()
    forwarded = folder / "forwarded.sock"
    forwarded.symlink_to(daemon.socket)
    try:
        with vmx7804.connect(forwarded) as s:
            assert s.read("STATUS") == 0
        with vmx7804.connect(f"unix:{forwarded}") as s:
            assert s.read("STATUS") == 0
    finally:
        shutil.rmtree(folder)


def test_no_daemon_at_the_socket_is_a_bridge_error():
    folder = short_folder()
    try:
        with pytest.raises(vmx7804.BridgeError, match="cannot connect to vmx7804d at .*missing"):
            vmx7804.connect(folder / "missing.sock")
    finally:
        shutil.rmtree(folder)
