#!/usr/bin/env python3
"""What s.read("COUNTER") and s.status() cost from Python, beside the same calls from C++
(vmx_python_bench): on the simulated board without the bridge's pace, and with --emulated on
the emulated FT2232 through the real FtdiLibrary, the chip jogging at FL in both.

    cmake --preset release && cmake --build --preset release -j 6 \\
        --target vmx7804_core vmx_python_bench vmx7804-emulated
    python3 bench/python_session_bench.py                # the simulated board
    python3 bench/python_session_bench.py --emulated     # the emulated FT2232

--emulated starts itself again under vmx7804-emulated, which plugs the part in.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def per_call_ns(statement, session, seconds):
    """The median of five runs of about `seconds` each, in ns per call."""
    timer = timeit.Timer(statement, globals={"s": session})
    number, _ = timer.autorange()
    number = max(1, int(number * seconds / 0.2))
    return statistics.median(timer.repeat(repeat=5, number=number)) / number * 1e9


def python_figures(vmx7804, emulated, seconds):
    opened = vmx7804.open() if emulated else vmx7804._core._open_unpaced()
    with opened as s:
        s.set_speed(fl=100, start="fl")
        s.jog("plus")
        return {
            "read": per_call_ns('s.read("COUNTER")', s, seconds),
            "status": per_call_ns("s.status()", s, seconds),
        }


def cpp_figures(program, emulated):
    board = "Emulated" if emulated else "Simulated"
    run = subprocess.run(
        [str(program), f"--benchmark_filter=/{board}$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True, timeout=600)
    figures = {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        key = "read" if b["run_name"].startswith("ReadCounter") else "status"
        figures[key] = b["real_time"] * scale[b["time_unit"]]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "release",
                        help="the build tree (default: build/release)")
    parser.add_argument("--emulated", action="store_true", help="the emulated FT2232")
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one timed run")
    args = parser.parse_args()

    if args.emulated and "UMOCKDEV_DIR" not in os.environ:
        launcher = args.build / "emu" / "vmx7804-emulated"
        os.execv(launcher, [str(launcher), "--", sys.executable, *sys.argv])

    sys.path.insert(0, str(args.build / "python"))
    import vmx7804
    import vmx7804._core

    python = python_figures(vmx7804, args.emulated, args.seconds)
    cpp = cpp_figures(args.build / "bench" / "vmx_python_bench", args.emulated)
    board = "emulated FT2232" if args.emulated else "simulated board, unpaced"
    print(f"{board}: per call, Python beside C++ (each the median of five runs)")
    print(f"{'call':<20}{'Python':>12}{'C++':>12}{'over':>12}{'ratio':>9}")
    for key, call in (("read", 's.read("COUNTER")'), ("status", "s.status()")):
        p, c = python[key], cpp[key]
        unit, div = ("us", 1e3) if c < 1e6 else ("ms", 1e6)
        print(f"{call:<20}{p / div:>10.2f}{unit}{c / div:>10.2f}{unit}"
              f"{(p - c) / div:>10.2f}{unit}{p / c:>9.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
