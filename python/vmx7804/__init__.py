"""Drive the VMX7804 motion chip from Python: the same chip session as the panel and vmx7804ctl.

    import vmx7804

    with vmx7804.open(simulate=True) as s:
        s.set_speed(fl=100, fh=800, acc=0.3, dec=0.3)
        s.move(1600)
        s.wait(timeout=10)
        print(s.read("COUNTER"))

The session stops the chip and closes the bridge when the ``with`` block ends, however it
ends. A failed operation raises ChipError (ChipTimeout for a wait that ran out, after the stop
was written); no bridge raises BridgeError; bad arguments raise ValueError or TypeError before
anything reaches the chip.
"""

from ._core import (
    BridgeError,
    ChipError,
    ChipTimeout,
    Monitor,
    Reading,
    Session,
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
    "__version__",
    "list_bridges",
    "open",
    "register_names",
]
