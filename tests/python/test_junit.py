"""JUnit XML as a CI server reads it, parsed by a strict XML reader: the writer's document of
every outcome and of hard texts, and vmx7804ctl --junit on a script."""

import os
import subprocess
import xml.etree.ElementTree as ElementTree
from decimal import Decimal

import pytest

VMX7804CTL = os.environ.get("VMX7804CTL", "vmx7804ctl")
BOUND = 60


def check_counts(root):
    """The counts and time in testsuites and testsuite are those of the cases."""
    suite = root.find("testsuite")
    cases = suite.findall("testcase")
    counted = {
        "tests": len(cases),
        "failures": sum(c.find("failure") is not None for c in cases),
        "errors": sum(c.find("error") is not None for c in cases),
        "skipped": sum(c.find("skipped") is not None for c in cases),
    }
    total = sum(Decimal(c.get("time")) for c in cases)
    for element in (root, suite):
        assert {k: int(element.get(k)) for k in counted} == counted
        assert abs(Decimal(element.get("time")) - total) <= Decimal("0.000001") * len(cases)
    return suite, cases


def test_writer_document_reads_back_exactly(tmp_path):
    path = tmp_path / "sample.xml"
    subprocess.run([os.environ["VMX_JUNIT_SAMPLE"], str(path)], check=True, timeout=BOUND)
    root = ElementTree.parse(path).getroot()
    assert root.tag == "testsuites"
    suite, cases = check_counts(root)
    assert suite.get("name") == "rig<1>"
    assert [c.get("classname") for c in cases] == ["rig<1>"] * 4
    assert [c.get("name") for c in cases] == [
        "1: set-speed --fl 100 --start fl", "2: move 1600", "3: wait", "0: bridge"]
    assert [Decimal(c.get("time")) for c in cases] == [
        Decimal("0.0031"), Decimal("0.25"), Decimal(0), Decimal(0)]
    properties = {p.get("name"): p.get("value") for p in suite.find("properties")}
    assert properties == {"trace": '/tmp/a "b" & <c>.trace'}

    # Markup, tabs and line ends come back as written; bytes XML cannot hold as \xNN.
    expected = ("a<b & \"c\" 'd' ]]> \\x01\\x1b\\x7f \\xff\\xc3( tab\there\nline two\rCR "
                "Straße €")
    failure = cases[1].find("failure")
    assert failure.get("message") == expected
    assert failure.text == expected
    assert cases[2].find("skipped").get("message") == "not run: line 2 failed"
    error = cases[3].find("error")
    assert error.get("message") == error.text == (
        "the bridge did not come up: USB1 not responding")
    assert len(cases[0]) == 0


def ctl_has_junit():
    run = subprocess.run([VMX7804CTL, "--help"], capture_output=True, text=True, timeout=BOUND)
    return "--junit" in run.stdout


SCRIPT = """\
# a rig script: line 1 is this comment
set-speed --fl 200 --start fl
move 40
wait --timeout 5
expect counter 999
status
"""


@pytest.mark.skipif(not ctl_has_junit(), reason="this vmx7804ctl has no --junit option")
def test_vmx7804ctl_junit_of_a_script_run(tmp_path):
    script = tmp_path / "rig.vmx"
    script.write_text(SCRIPT)
    results = tmp_path / "results.xml"
    trace = tmp_path / "rig.trace"
    run = subprocess.run(
        [VMX7804CTL, "--simulate", "--junit", str(results), "--trace", str(trace), "run",
         str(script)], capture_output=True, text=True, timeout=BOUND)
    assert run.returncode == 1, run.stderr
    suite, cases = check_counts(ElementTree.parse(results).getroot())
    assert [c.get("classname") for c in cases] == ["rig"] * 5
    assert [c.get("name") for c in cases] == [
        "2: set-speed --fl 200 --start fl", "3: move 40", "4: wait --timeout 5",
        "5: expect counter 999", "6: status"]
    assert Decimal(cases[2].get("time")) > Decimal("0.1")  # the move takes 0.2 s at 200 Hz
    assert [c[0].tag if len(c) else None for c in cases] == [
        None, None, None, "failure", "skipped"]
    assert "counter is 40, expected 999" in cases[3].find("failure").get("message")
    properties = {p.get("name"): p.get("value") for p in suite.find("properties")}
    assert properties == {"trace": str(trace)}


@pytest.mark.skipif(not ctl_has_junit(), reason="this vmx7804ctl has no --junit option")
@pytest.mark.parametrize(
    "arguments, status",
    [([], 3), (["--simulate"], 2)],
    ids=["no bridge", "usage error"],
)
def test_vmx7804ctl_junit_error_case(tmp_path, arguments, status):
    script = tmp_path / "broken.vmx"
    script.write_text("status\n" if status == 3 else "move\n")
    results = tmp_path / "results.xml"
    run = subprocess.run(
        [VMX7804CTL, *arguments, "--junit", str(results), "run", str(script)],
        capture_output=True, text=True, timeout=BOUND)
    assert run.returncode == status, run.stderr
    _, cases = check_counts(ElementTree.parse(results).getroot())
    assert len(cases) == 1 and cases[0].find("error") is not None
    assert cases[0].get("classname") == "broken"
