"""The examples of examples/python run whole, as a user runs them: the pytest rig test (with
the JUnit file pytest writes for a CI server) and the CSV log of a move. The board is the
simulated one when VMX7804_SIMULATE=1, else the bridge (the emulated FT2232 in the suite)."""

import csv
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
SIMULATE = os.environ.get("VMX7804_SIMULATE") == "1"
BOUND = 120  # seconds for a whole example run


def test_rig_example_passes_and_its_junit_file_reads(tmp_path):
    results = tmp_path / "results.xml"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"--junitxml={results}", str(EXAMPLES / "test_out_and_back.py")],
        capture_output=True, text=True, timeout=BOUND, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    suite = ElementTree.parse(results).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("3", "0", "0")
    names = [case.get("name") for case in suite.iter("testcase")]
    assert "test_out_and_back" in names


def test_csv_log_of_a_move_in_the_plot_export_columns(tmp_path):
    out = tmp_path / "move.csv"
    command = [sys.executable, str(EXAMPLES / "log_move_csv.py"), "--pulses", "400",
               "--interval", "0.02", "--out", str(out)]
    if SIMULATE:
        command.append("--simulate")
    run = subprocess.run(command, capture_output=True, text=True, timeout=BOUND)
    assert run.returncode == 0, run.stderr

    lines = out.read_text().splitlines()
    assert lines[0] == "time_s,counter,speed_hz,status,condition"
    rows = list(csv.DictReader(lines))
    assert len(rows) >= 3
    times = [float(r["time_s"]) for r in rows]
    counters = [int(r["counter"]) for r in rows]
    assert times == sorted(times) and all(len(r["time_s"].split(".")[1]) == 9 for r in rows)
    assert counters == sorted(counters) and counters[-1] == 400
    assert all(len(r["status"]) == 10 and r["status"].startswith("0x") for r in rows)
    assert int(rows[-1]["condition"]) == 0 and float(rows[-1]["speed_hz"]) == 0
    assert any(int(r["condition"]) != 0 and float(r["speed_hz"]) > 0 for r in rows)
