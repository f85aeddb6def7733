"""A USBDebugger reached as if it were exported: its command prefix is an SSH connection to
"the exporter", which fake_ssh.py makes this machine, so the driver's remote path (the daemon
started through the prefix, its socket forwarded through the control connection) runs here."""

import os
import shutil
import tempfile

import attr
from labgrid.factory import target_factory
from labgrid.resource.udev import USBDebugger
from labgrid.util.ssh import sshmanager

FAKE_SSH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_ssh.py")


class LoopbackConnection:
    """What labgrid's SSH connection manager holds for a host, with fake_ssh.py as ssh."""

    def __init__(self, host):
        self.host = host
        self._control = tempfile.mkdtemp(prefix="vmx-lab-control-")
        self._connected = True

    def isconnected(self):
        return self._connected

    def get_prefix(self):
        return [FAKE_SSH, "-x", "-o", f"ControlPath={self._control}/control", self.host]

    def disconnect(self):
        self._connected = False
        shutil.rmtree(self._control, ignore_errors=True)


@target_factory.reg_resource
@attr.s(eq=False)
class LoopbackUSBDebugger(USBDebugger):
    host = attr.ib(default="exporter", validator=attr.validators.instance_of(str))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        # labgrid's manager would open a real SSH connection; this host has the loopback one.
        # pylint: disable=protected-access
        sshmanager._connections.setdefault(self.host, LoopbackConnection(self.host))

    @property
    def command_prefix(self):
        # As labgrid's network resources make it: the connection's ssh command, then "--".
        return sshmanager.get(self.host).get_prefix() + ["--"]
