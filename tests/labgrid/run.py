"""Runs pytest with labgrid's plugin for the labgrid tests, or skips them (exit 77) saying why:
python3-labgrid not installed, or vmx7804d not built. Each run writes in a fresh folder of its
own (under TEST_TMPDIR when set), which is also TMPDIR for the daemons' folders; it is removed
when every test passed and kept, named, when one did not.

    run.py PYTEST-ARGUMENTS...
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main(args):
    try:
        import labgrid  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError as error:
        print(f"skipped: labgrid is not installed for {sys.executable} ({error}); "
              "scripts/common.sh installs python3-labgrid for the tests")
        return SKIP
    if shutil.which("vmx7804d") is None:
        print("skipped: vmx7804d is not built in this tree (not on PATH)")
        return SKIP
    base = os.environ.get("TEST_TMPDIR") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="vmx-lab-", dir=base)
    env = dict(os.environ, TMPDIR=folder)
    status = subprocess.call(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"--basetemp={folder}/pytest",
         # pyudev's, about how labgrid 0.4.1 reads a device's properties
         "-W", "ignore:Will be removed in 1.0:DeprecationWarning"] + args, env=env)
    if status == 0:
        shutil.rmtree(folder, ignore_errors=True)
    else:
        print(f"kept the tests' files in {folder}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
