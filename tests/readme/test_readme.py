"""The README's examples, run as a user runs them and compared with what the README shows.

Which blocks are examples (the convention the README states under "The README's examples"):
a fenced block that holds a line starting with "$ ", or a fenced `sh` block, carries a marker
on the line right before its opening fence:

    <!-- readme-test: run -->               the block is run and its output compared
    <!-- readme-test: not run: REASON -->   the block is shown as skipped, with its reason

In a block that is run, each "$ " line is a command for bash and the lines up to the next one
are its output, standard output and standard error together in the order they were written.
An output line "... (N lines left out)" (N in digits or words, anything after it inside the
brackets) stands for exactly N lines of the real output.

The commands run from a folder of their own that holds the source tree's files and folders
(as links) with build/release standing for the build tree under test, so that they run exactly
as written; the tree's program folders come first on PATH. Nothing is written into the source
tree: Python writes no bytecode and pytest keeps its cache in the test's folder.

Both sides are normalised before they are compared (NORMALISATION below): times, values the
clock decides while the axis moves, paths of this run, runs of blanks and of "=", and the
lines only a first run of the scripts prints (packages installed, the locale made).
"""

import difflib
import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ["VMX_SOURCE_DIR"])
BUILD_DIR = Path(os.environ["VMX_BUILD_DIR"])
README = SOURCE_DIR / "README.md"
COMMAND_TIMEOUT_S = 120

MARKER = re.compile(r"^<!-- readme-test: (run|not run: (?P<reason>\S.*?)) -->$")
ANY_MARKER = re.compile(r"^<!--\s*readme-test\b")
FENCE = re.compile(r"^```(\w*)\s*$")
ELISION = re.compile(r"^\.\.\. \((?P<count>\w+) lines? left out\b.*\)$")
NUMBER_WORDS = {
    word: n
    for n, word in enumerate(
        "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen"
        " fifteen sixteen seventeen eighteen nineteen twenty".split()
    )
}

# What differs from run to run, as (pattern, replacement), applied in order to each line of
# both the README's sample and the real output.
NORMALISATION = [
    # The trace's first column: microseconds since the start.
    (re.compile(r"^\d+(?= (read|write|command) )"), "T"),
    # Microseconds in the JSON lines.
    (re.compile(r'"(elapsed_us|t_us)":\d+'), r'"\1":T'),
    # Durations: "after 2.272 s", "ok (87 s)", "in 5.08s".
    (re.compile(r"\b\d+(\.\d+)? ?s\b"), "T s"),
    # What the clock decides while the axis moves: a monitor reading's counter and speed, and
    # the counter a failed expectation found.
    (re.compile(r"(reading at .*counter )-?\d+(, speed )[\d.]+"), r"\1N\2N"),
    (re.compile(r"(FAILED \(counter |counter is )-?\d+"), r"\1N"),
    # Padding: alignment and pytest's rules of "=" follow the terminal's width.
    (re.compile(r"={3,}"), "==="),
    (re.compile(r"[ \t]+"), " "),
]


# What only a first run of the scripts prints, installing packages and making a locale (the
# scripts' own lines and locale-gen's): left out on both sides, so a sample shows either run.
FIRST_RUN_LINE = re.compile(
    r"^(Installing: .*|packages: (update|install) \.\.\. .*|Generating locales? .*"
    r"|  \S+\.\.\. done|Generation complete\.)$"
)


class Block:
    def __init__(self, line, kind, reason, lines):
        self.line = line  # of the opening fence, from 1
        self.kind = kind  # "run" or "not run"
        self.reason = reason
        self.lines = lines

    def commands(self):
        """[(command, expected output lines)] in the block's order."""
        steps = []
        for text in self.lines:
            if text.startswith("$ "):
                steps.append((text[2:], []))
            elif steps:
                steps[-1][1].append(text)
        return steps


def read_blocks(text):
    """The README's marked blocks, and the convention's faults as messages."""
    blocks, faults = [], []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            if ANY_MARKER.match(lines[i]) and not (
                MARKER.match(lines[i]) and i + 1 < len(lines) and FENCE.match(lines[i + 1])
            ):
                faults.append(
                    f"README.md:{i + 1}: a readme-test marker must be '<!-- readme-test: run -->'"
                    " or '<!-- readme-test: not run: REASON -->' right before a fenced block"
                )
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        body = lines[i + 1 : end]
        is_example = fence.group(1) == "sh" or any(t.startswith("$ ") for t in body)
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        if marker:
            kind = "run" if marker.group(1) == "run" else "not run"
            if kind == "run" and not any(t.startswith("$ ") for t in body):
                faults.append(f"README.md:{i + 1}: a block marked run has no '$ ' command")
            blocks.append(Block(i + 1, kind, marker.group("reason"), body))
        elif is_example:
            faults.append(
                f"README.md:{i + 1}: an example block without a readme-test marker (run, or"
                " not run with the reason)"
            )
        i = end + 1
    return blocks, faults


BLOCKS, FAULTS = read_blocks(README.read_text(encoding="utf-8"))


def normalise(lines, paths):
    out = []
    for text in lines:
        if FIRST_RUN_LINE.match(text):
            continue
        for path, name in paths:
            text = text.replace(path, name)
        for pattern, replacement in NORMALISATION:
            text = pattern.sub(replacement, text)
        out.append(text.rstrip())
    while out and not out[-1]:
        out.pop()
    return out


def expand_elisions(expected, actual):
    """The expected lines with each elision replaced by the real lines it stands for, so that a
    diff shows only what really differs; an elision of the wrong count shows as a difference."""
    result, at = [], 0
    for text in expected:
        elision = ELISION.match(text)
        if not elision:
            result.append(text)
            at += 1
            continue
        word = elision.group("count")
        count = int(word) if word.isdigit() else NUMBER_WORDS.get(word)
        if count is None:
            result.append(text)  # an unreadable count never matches
            continue
        result.extend(actual[at : at + count])
        at += count
    return result


@pytest.fixture
def workdir():
    """A fresh folder that looks like the source tree with build/release built."""
    base = os.environ.get("TEST_TMPDIR") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    root = Path(tempfile.mkdtemp(prefix="readme-", dir=base))
    tree = root / "vmx7804"
    tree.mkdir()
    for entry in SOURCE_DIR.iterdir():
        if entry.name not in ("build", ".git"):
            (tree / entry.name).symlink_to(entry)
    (tree / "build").mkdir()
    (tree / "build" / "release").symlink_to(BUILD_DIR)
    yield root, tree
    shutil.rmtree(root, ignore_errors=True)


def run(command, root, tree):
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join(
        [str(BUILD_DIR / d) for d in ("cli", "emu", "panel")] + [env.get("PATH", "/usr/bin:/bin")]
    )
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTEST_ADDOPTS"] = f"-o cache_dir={root / 'pytest-cache'}"
    env["COLUMNS"] = "80"
    # pytest plugins installed on this machine are none of the README's: none is loaded.
    env["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
    # In a sanitized tree the interpreter loads a sanitized module: its runtime comes first.
    if os.environ.get("VMX_README_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["VMX_README_PRELOAD"]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    process = subprocess.Popen(
        ["bash", "-c", command],
        cwd=tree,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        output, _ = process.communicate(timeout=COMMAND_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    return output.decode("utf-8", errors="replace").splitlines()


def test_every_example_block_is_marked():
    if FAULTS:
        pytest.fail("\n".join(FAULTS), pytrace=False)


@pytest.mark.parametrize(
    "block",
    [
        pytest.param(
            b,
            id=f"README.md:{b.line}",
            marks=[] if b.kind == "run" else [pytest.mark.skip(reason=f"not run: {b.reason}")],
        )
        for b in BLOCKS
    ],
)
def test_readme_block(block, workdir):
    root, tree = workdir
    # Longest first: the tree's own path holds the folder's.
    paths = [(str(tree), "."), (str(BUILD_DIR), "build/release"), (str(SOURCE_DIR), ".")]
    paths.sort(key=lambda p: -len(p[0]))
    failures = []
    for command, expected in block.commands():
        actual = run(command, root, tree)
        if actual is None:
            failures.append(f"$ {command}\n  did not end within {COMMAND_TIMEOUT_S} s")
            continue
        actual = normalise(actual, paths)
        expected = expand_elisions(normalise(expected, paths), actual)
        if expected != actual:
            diff = difflib.unified_diff(
                expected, actual, "README", "output", lineterm="", n=2
            )
            failures.append(f"$ {command}\n" + "\n".join(diff))
    if failures:
        pytest.fail(
            f"README.md:{block.line}: the output differs from the README's (after normalising;"
            " - README, + output):\n\n" + "\n\n".join(failures),
            pytrace=False,
        )
