"""The chip as a labgrid driver: VMX7804Driver, loaded by an environment file's imports.

    imports:
      - vmx7804.labgrid
    targets:
      main:
        resources:
          USBDebugger:
            match:
              ID_SERIAL_SHORT: VMX00001
        drivers:
          VMX7804Driver: {}

The driver binds to the FT2232 that labgrid found, a USBDebugger on this machine or a
NetworkUSBDebugger on an exporter. Activated, it runs vmx7804d for that part on the machine the
part is plugged into (through the resource's command prefix, which is SSH for an exported one),
serving on a Unix socket in a private folder there, and reaches that socket directly or
forwarded through labgrid's SSH connection to the exporter. driver.session is the session the
daemon serves, each of its operations a labgrid step. Deactivated, it closes the daemon's
standard input: the daemon stops the chip and ends. Places, reservations and locks stay
labgrid's own.
"""

import logging
import os
import shlex
import shutil
import subprocess
import tempfile
import threading

import attr
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.util.ssh import sshmanager

import vmx7804

__all__ = ["VMX7804Driver", "SteppedSession"]

# What vmx7804d writes on its standard error once its socket listens.
_SERVING = "serving on "
# How long the daemon has to end after its standard input closed, then after SIGTERM.
_END_SECONDS = 5.0
# How long an SSH control command (a forward, its cancel) may take.
_CONTROL_SECONDS = 10.0


def device_name(resource):
    """The name vmx7804d's --device takes for the part `resource` stands for: SERIAL@PATH from
    the udev properties of a part found on this machine (@PATH for a blank part, whose serial
    names nothing), and the port path of an exported one, which carries no serial."""
    device = getattr(resource, "device", None)
    path = resource.path
    if not path:
        raise ExecutionError(f"{resource} names no USB port path")
    if device is None:
        return path
    serial = device.properties.get("ID_SERIAL_SHORT") or ""
    return f"{serial}@{path}"


def forward_unix_socket(host, local, remote):
    """Forwards the Unix socket `local` on this machine to `remote` on `host` through labgrid's
    SSH control connection to it, and returns the command that cancels the forward. labgrid's
    own forwards are TCP ports only, so the control command is made here, from the connection's
    prefix (ssh, its options, the host), as labgrid makes its own."""
    prefix = sshmanager.get(host).get_prefix()
    ssh, target = prefix[:-1], prefix[-1]
    spec = ["-L", f"{local}:{remote}"]
    done = subprocess.run(ssh + ["-O", "forward"] + spec + [target], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=_CONTROL_SECONDS, check=False)
    if done.returncode != 0:
        why = (done.stderr or done.stdout).strip() or f"ssh exit {done.returncode}"
        raise ExecutionError(f"cannot forward {local} to {host}:{remote}: {why}")
    return ssh + ["-O", "cancel"] + spec + [target]


class SteppedSession:
    """The daemon's session with each operation a labgrid step (shown by the step reporter,
    timed, with its arguments and result); everything else is the session's own."""

    def __init__(self, session):
        self._session = session

    def __getattr__(self, name):
        return getattr(self._session, name)

    def __repr__(self):
        return f"SteppedSession({self._session!r})"

    @step(args=["register"], result=True)
    def read(self, register):
        return self._session.read(register)

    @step(args=["register", "value"])
    def write(self, register, value):
        return self._session.write(register, value)

    @step(result=True)
    def registers(self):
        return self._session.registers()

    @step(args=["fl", "fh", "acc", "dec", "s_curve", "start"])
    def set_speed(self, fl, fh=None, acc=None, dec=None, s_curve=False, start="ud"):
        return self._session.set_speed(fl, fh, acc, dec, s_curve=s_curve, start=start)

    @step(args=["pulses"])
    def move(self, pulses):
        return self._session.move(pulses)

    @step(args=["direction"])
    def jog(self, direction):
        return self._session.jog(direction)

    @step(args=["decelerate"])
    def stop(self, decelerate=False):
        return self._session.stop(decelerate)

    @step(args=["timeout"], result=True)
    def wait(self, timeout=60.0):
        return self._session.wait(timeout)

    @step(result=True)
    def sequence(self):
        return self._session.sequence()

    @step(result=True)
    def status(self):
        return self._session.status()


@target_factory.reg_driver
@attr.s(eq=False)
class VMX7804Driver(Driver):
    """Serves the chip behind a USBDebugger or NetworkUSBDebugger with vmx7804d while the
    driver is active; driver.session is the session it serves.

    Args:
        trace (str): the daemon's trace file, on the machine the part is plugged into
        wait_for_bridge (float): seconds the daemon waits for the part to come up
        start_timeout (float): seconds the daemon has to bring the part up and serve
    """

    bindings = {"interface": {"USBDebugger", "NetworkUSBDebugger"}}

    trace = attr.ib(
        default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    wait_for_bridge = attr.ib(
        default=None,
        validator=attr.validators.optional(attr.validators.instance_of((int, float))))
    start_timeout = attr.ib(default=30.0, validator=attr.validators.instance_of((int, float)))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        tool = self.target.env.config.get_tool("vmx7804d") if self.target.env else None
        self.tool = tool or "vmx7804d"
        self._process = None
        self._reader = None
        self._serving = threading.Event()
        self._log = []
        self._folder = None  # the daemon's private folder, on the part's machine
        self._local_folder = None  # the forwarded socket's folder, on this machine
        self._cancel_forward = None
        self._socket = None
        self._session = None

    # ---- what the driver hands out ----

    @property
    def socket(self):
        """The daemon's socket as this machine reaches it (a forward of it for an exported
        part), while the driver is active."""
        return self._socket

    @property
    def log(self):
        """The daemon's log lines so far, its last ones after deactivation."""
        return list(self._log)

    @property
    def session(self):
        """The session the daemon serves (vmx7804.connect on the driver's socket), with each
        operation a labgrid step; made on first use, closed on deactivation."""
        if self._socket is None:
            raise ExecutionError(f"{self} is not active")
        if self._session is None:
            connect = getattr(vmx7804, "connect", None)
            if connect is None:
                raise ExecutionError(
                    "this vmx7804 module has no connect(): it cannot reach a daemon")
            self._session = SteppedSession(connect(socket=self._socket))
        return self._session

    # ---- activation ----

    def _remote_host(self):
        return getattr(self.interface, "host", None)

    def _prefixed(self, argv):
        """argv run on the part's machine: as it is here, or through the command prefix, whose
        remote shell reads the words again, so each is quoted."""
        prefix = self.interface.command_prefix
        return prefix + [shlex.quote(word) for word in argv] if prefix else list(argv)

    def _run_there(self, argv):
        done = subprocess.run(self._prefixed(argv), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=_CONTROL_SECONDS,
                              check=False)
        if done.returncode != 0:
            raise ExecutionError(f"{shlex.join(argv)} failed: {done.stderr.strip()}",
                                 done.stdout.splitlines(), done.stderr.splitlines())
        return done.stdout.strip()

    def _read_log(self, stream):
        """Keeps the daemon's standard error drained for as long as it runs, logging each line;
        marks the daemon serving at its line that says so, and at its end either way."""
        for raw in stream:
            line = raw.rstrip("\n")
            self._log.append(line)
            self.logger.info("%s", line)
            if _SERVING in line:
                self._serving.set()
        self._serving.set()

    @step(title="start vmx7804d", args=["name"])
    def _start(self, name):
        self._folder = self._run_there(["mktemp", "-d", "-t", "vmx7804-lab.XXXXXXXXXX"])
        remote_socket = f"{self._folder}/{name.replace('/', '_')}.sock"
        argv = [self.tool, "--device", name, "--listen", f"unix:{remote_socket}",
                "--exit-on-stdin-eof"]
        if self.trace:
            argv += ["--trace", self.trace]
        if self.wait_for_bridge is not None:
            argv += ["--wait-for-bridge", str(self.wait_for_bridge)]
        self._log = []
        self._serving.clear()
        self.logger.debug("running %s", shlex.join(self._prefixed(argv)))
        try:
            self._process = subprocess.Popen(self._prefixed(argv), stdin=subprocess.PIPE,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                             text=True, errors="replace")
        except OSError as error:
            raise ExecutionError(f"cannot run {self.tool}: {error}") from error
        self._reader = threading.Thread(target=self._read_log, args=(self._process.stderr,),
                                        name=f"{self.tool} log", daemon=True)
        self._reader.start()
        limit = self.start_timeout + (self.wait_for_bridge or 0)
        self._serving.wait(limit)
        if self._process.poll() is not None or not any(_SERVING in l for l in self._log):
            self._reader.join(1.0)
            if not self._reader.is_alive():
                # Its log ended: the daemon is ending too, if it has not already.
                try:
                    self._process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
            lines = [line.removeprefix("vmx7804d: ") for line in self._log]
            why = "; ".join(lines) if lines else "it said nothing"
            if self._process.poll() is None:
                raise ExecutionError(f"{self.tool} for {name} did not serve within {limit:g} s: "
                                     f"{why}", stderr=self.log)
            raise ExecutionError(f"{self.tool} for {name} ended (exit {self._process.returncode}) "
                                 f"before serving: {why}", stderr=self.log)
        return remote_socket

    def on_activate(self):
        name = device_name(self.interface)
        try:
            remote_socket = self._start(name)
            host = self._remote_host()
            if host is None:
                self._socket = remote_socket
            else:
                self._local_folder = tempfile.mkdtemp(prefix="vmx7804-lab-")
                local = os.path.join(self._local_folder, "rig.sock")
                self._cancel_forward = forward_unix_socket(host, local, remote_socket)
                self._socket = local
        except BaseException:
            self._end()
            raise

    # ---- deactivation ----

    def on_deactivate(self):
        self._end()

    @step(title="end vmx7804d")
    def _end(self):
        """Closes the session, the forward and the daemon's standard input (the daemon stops
        the chip and ends), then removes the folders; every wait has its bound."""
        self._socket = None
        session, self._session = self._session, None
        if session is not None:
            try:
                session.close()
            except Exception as error:  # pylint: disable=broad-except
                self.logger.warning("closing the session: %s", error)
        if self._cancel_forward is not None:
            subprocess.run(self._cancel_forward, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=_CONTROL_SECONDS, check=False)
            self._cancel_forward = None
        process, self._process = self._process, None
        if process is not None:
            self._stop_process(process)
        if self._reader is not None:
            self._reader.join(_END_SECONDS)
            self._reader = None
        if self._local_folder is not None:
            shutil.rmtree(self._local_folder, ignore_errors=True)
            self._local_folder = None
        if self._folder is not None:
            folder, self._folder = self._folder, None
            try:
                self._run_there(["rm", "-rf", "--", folder])
            except (ExecutionError, subprocess.TimeoutExpired) as error:
                self.logger.warning("removing %s: %s", folder, error)

    def _stop_process(self, process):
        """Its standard input closed, the daemon stops the chip and ends; one that has not ended
        5 s later gets SIGTERM (which stops the chip too), and 5 s after that SIGKILL."""
        try:
            process.stdin.close()
        except OSError:
            pass
        for signal_it in (None, process.terminate, process.kill):
            if signal_it is not None:
                self.logger.warning("%s has not ended: %s", self.tool, signal_it.__name__)
                signal_it()
            try:
                process.wait(_END_SECONDS)
                break
            except subprocess.TimeoutExpired:
                continue
        if process.returncode not in (0, None):
            self.logger.warning("%s ended with exit %s: %s", self.tool, process.returncode,
                                "; ".join(self._log[-3:]))
