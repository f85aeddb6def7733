"""The example rig test, examples/labgrid/test_rig.py, run as a lab runs it: pytest with
labgrid's plugin on the example's environment file, its report in a JUnit file."""

import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
from labgrid import Environment

import vmx7804

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "labgrid"


@pytest.mark.skipif(not hasattr(vmx7804, "connect"), reason="this vmx7804 has no connect()")
def test_the_example_passes_on_the_local_target_with_its_junit_report(tmp_path):
    report = tmp_path / "results.xml"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"--basetemp={tmp_path / 'inner'}", f"--rootdir={EXAMPLES}",
         "--lg-env", str(EXAMPLES / "env.yaml"), f"--junitxml={report}",
         str(EXAMPLES / "test_rig.py")],
        capture_output=True, text=True, timeout=240, check=False)
    assert run.returncode == 0, run.stdout + run.stderr

    suite = ElementTree.parse(report).getroot().find("testsuite")
    assert {k: suite.get(k) for k in ("tests", "failures", "errors", "skipped")} == {
        "tests": "2", "failures": "0", "errors": "0", "skipped": "0"}
    cases = {case.get("name"): case for case in suite.iter("testcase")}
    assert set(cases) == {"test_out_and_back", "test_register_table"}
    table = {p.get("name"): p.get("value") for p in cases["test_register_table"].iter("property")}
    assert table["PRESET_AMOUNT"] == "0x01020304"
    assert "COMMAND" not in table and "STATUS" in table


@pytest.mark.parametrize("name, device", [("main", "VMX00001@1-1"), ("blank", "@1-2")])
def test_the_examples_targets_find_their_parts(name, device):
    env = Environment(str(EXAMPLES / "env.yaml"))
    try:
        driver = env.get_target(name).get_driver("VMX7804Driver")
        assert any(line.endswith(f"/{device}.sock") for line in driver.log), driver.log
    finally:
        env.cleanup()
