"""Drive the VMX7804 motion chip from Python: the same chip session as the panel and vmx7804ctl.

    import vmx7804

    with vmx7804.open(simulate=True) as s:
        s.set_speed(fl=100, fh=800, acc=0.3, dec=0.3)
        s.move(1600)
        s.wait(timeout=10)
        print(s.read("COUNTER"))

The session stops the chip and closes the bridge when the ``with`` block ends, however it
ends, and warns (StopNotConfirmed) when the STATUS read after that stop does not confirm it.
A failed operation raises ChipError (ChipTimeout for a wait that ran out, after the stop was
written); a wait ended by another thread (Ctrl-C in the main thread, close()) raises
WaitCancelled; no bridge, and a stop() that was not confirmed, raise BridgeError; bad
arguments raise ValueError or TypeError before anything reaches the chip.
"""

from ._core import (
    BridgeError,
    ChipError,
    ChipTimeout,
    Monitor,
    Reading,
    Session,
    StopNotConfirmed,
    WaitCancelled,
    __version__,
    list_bridges,
    open,
    register_names,
)

__all__ = [
    "BridgeError",
    "ChipError",
    "ChipTimeout",
    "Monitor",
    "Reading",
    "Session",
    "StopNotConfirmed",
    "WaitCancelled",
    "__version__",
    "list_bridges",
    "open",
    "register_names",
]
