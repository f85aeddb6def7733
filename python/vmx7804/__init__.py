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

import sys as _sys

# The interpreter the extension was built for, filled in by the build.
_BUILT_FOR = "@Python3_EXECUTABLE@"
_BUILT_FOR_VERSION = "@Python3_VERSION_MAJOR@.@Python3_VERSION_MINOR@"


def _why_core_is_missing():
    """What to say when the extension does not load: built for another interpreter, or not
    built at all; None when it is there for this one and failed for another reason."""
    import importlib.machinery
    from pathlib import Path

    here = Path(__file__).resolve().parent
    built = {p.name for p in here.glob("_core.*")}
    version = f"{_sys.version_info[0]}.{_sys.version_info[1]}"
    this = f"this is {_sys.executable or 'python'} (Python {version})"
    if not built:
        return (f"vmx7804's extension is not built in {here}: build it with scripts/run, "
                f"scripts/test or cmake --build --preset release --target vmx7804_core")
    if not built & {"_core" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES}:
        return (f"vmx7804 is built for {_BUILT_FOR} (Python {_BUILT_FOR_VERSION}); {this}: "
                f"run it with {_BUILT_FOR}")
    return None


try:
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
        connect,
        list_bridges,
        open,
        register_names,
    )
except ImportError as _error:
    _why = _why_core_is_missing()
    if _why is None:
        raise
    raise ImportError(_why, name=__name__) from _error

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
    "connect",
    "list_bridges",
    "open",
    "register_names",
]
