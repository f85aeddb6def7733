#!/usr/bin/env python3
"""Logs one move to CSV in the columns of the plot window's export:
time_s,counter,speed_hz,status,condition

    python3 examples/python/log_move_csv.py --simulate --pulses 1600 --out move.csv

Readings every --interval seconds from the start of the move until the chip stops again (at
most --timeout seconds, then the chip is stopped).
"""

import argparse
import sys
import time

import vmx7804

HEADER = "time_s,counter,speed_hz,status,condition"


def number(value):
    """A float as the export writes it: the shortest text that reads back, no ".0"."""
    if value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return repr(value)


def row(seconds, reading):
    fields = [
        f"{seconds:.9f}",
        "" if reading.counter is None else str(reading.counter),
        "" if reading.speed_hz is None else number(reading.speed_hz),
        "" if reading.status is None else f"0x{reading.status:08x}",
        "" if reading.condition is None else str(reading.condition),
    ]
    return ",".join(fields)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulate", action="store_true", help="the simulated board")
    parser.add_argument("--device", help="the bridge's serial number or port path")
    parser.add_argument("--pulses", type=int, default=1600)
    parser.add_argument("--interval", type=float, default=0.02, help="seconds between readings")
    parser.add_argument("--timeout", type=float, default=30.0, help="longest the move may take")
    parser.add_argument("--out", help="the CSV file (default: standard output)")
    args = parser.parse_args()

    out = open(args.out, "w", newline="") if args.out else sys.stdout
    with out, vmx7804.open(simulate=args.simulate, device=args.device) as chip:
        chip.set_speed(fl=100, fh=800, acc=0.3, dec=0.3)
        print(HEADER, file=out)
        origin = time.monotonic()
        chip.move(args.pulses)
        for reading in chip.monitor(interval=args.interval, duration=args.timeout):
            print(row(time.monotonic() - origin, reading), file=out)
            if reading.condition == 0:
                break
        else:
            chip.stop()
            print(f"the move did not end within {args.timeout} s; stopped", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
