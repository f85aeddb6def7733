# shellcheck shell=bash
# Shared by the README's commands: installs the Debian 12 packages the project needs.
# Source it; it defines functions only.

VMX_PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev libftdi1-dev
  umockdev libumockdev-dev libudev-dev
  locales fonts-dejavu-core clang-format
  clang libclang-rt-14-dev llvm-14
  dpkg-dev file help2man xvfb
  pybind11-dev python3-dev python3-pytest
  libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc protobuf-compiler libssl-dev
)

# How many compile and test jobs the scripts run at once: VMX_JOBS, or the number of cores.
vmx_jobs() {
  local jobs="${VMX_JOBS:-$(nproc)}"
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "error: VMX_JOBS must be a whole number of at least 1, not '$jobs'" >&2
    return 2
  fi
  echo "$jobs"
}

# vmx_run_step [--show REGEX] [--failures FILTER] NAME LOGFILE COMMAND...
# Runs one step of a script with all of its output appended to LOGFILE and one line on the
# console: "NAME ... ok (12 s)" or "NAME ... FAILED (exit 2, 12 s)". Lines of the output that
# match REGEX (an extended regular expression) are shown on the console too, green or not. On a
# failure the step's last lines of output follow, or what the command FILTER picks from that
# output on its standard input (for example the failed tests' own output) when it picks
# anything, and then the log's path. Returns the command's exit status, so under set -e a
# failed step ends the script.
vmx_run_step() {
  local show='' failures=''
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --show) show="$2"; shift 2 ;;
      --failures) failures="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  local name="$1" log="$2"
  shift 2
  mkdir -p "$(dirname "$log")"
  printf '\n=== %s: %s\n' "$name" "$*" >>"$log"
  printf '%s ... ' "$name"
  local start=$SECONDS status=0
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    echo "ok (${took} s)"
  else
    echo "FAILED (exit $status, ${took} s)"
  fi
  # Only this step's part of the log: everything after its header line.
  local part
  part="$(awk -v h="=== $name: " 'index($0, h) == 1 { buf = ""; next } { buf = buf $0 "\n" } END { printf "%s", buf }' "$log")"
  if [ -n "$show" ]; then
    grep -E -- "$show" <<<"$part" || true
  fi
  if [ "$status" -ne 0 ]; then
    local picked=''
    if [ -n "$failures" ]; then
      picked="$("$failures" <<<"$part" | head -n 60 || true)"
    fi
    if [ -n "$picked" ]; then
      echo "--- from $log ---"
      printf '%s\n' "$picked"
    else
      echo "--- last 40 lines of $log ---"
      tail -n 40 <<<"$part"
    fi
    echo "--- whole log: $log ---"
  fi
  return "$status"
}

# The lines of ctest's output that the console shows: the closing summary CI reads, and the
# names of the tests that failed.
VMX_CTEST_SUMMARY='^[0-9]+% tests passed|^Total Test time|^The following tests (FAILED|did not run)|^[[:space:]]+[0-9]+ - [^ ]+ \([^)]+\)$|^No tests were found'

# Picks from ctest's output (on standard input) each failed test's result line and what the
# test printed, which ctest shows after that line when the preset asks for output on failure.
vmx_ctest_failures() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*/ { on = 1; print; next }
       /^ *[0-9]+\/[0-9]+ Test +#|^ +Start +[0-9]+: |^[0-9]+% tests passed/ { on = 0 }
       on { print }'
}

# The lines of pytest's output that the console shows: its closing summary, and the failed tests.
VMX_PYTEST_SUMMARY='^=+ .*(passed|failed|error|skipped|no tests ran).* =+$|^(FAILED|ERROR) '

# Runs Debian's pytest (python3-pytest, for the /usr/bin/python3 the module is built for, not
# whichever python3 comes first on PATH) with its arguments. pytest exits 5 when it collected
# no tests: here that is a failure with its own message, since a step that tests nothing has
# gone wrong.
vmx_pytest() {
  local status=0
  /usr/bin/python3 -m pytest "$@" || status=$?
  if [ "$status" -eq 5 ]; then
    echo "error: pytest collected no tests from: $*" >&2
  fi
  return "$status"
}


# Runs a command as root: directly when we are root, otherwise through sudo.
vmx_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "error: '$*' needs root and sudo is not installed" >&2
    return 1
  fi
}

# What the tests need besides: lintian judges the built Debian packages; python3-labgrid (with
# openssh-client, which its SSH connections run) is what the labgrid driver's tests drive.
VMX_TEST_PACKAGES=(lintian python3-labgrid openssh-client openssl)

# vmx_ensure_packages [PACKAGE...]
# Installs whichever of VMX_PACKAGES and the PACKAGEs are missing; does nothing when all are
# there. apt-get's output goes to build/logs/packages.log.
vmx_ensure_packages() {
  local missing=() pkg
  for pkg in "${VMX_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local log=build/logs/packages.log
  vmx_run_step "packages: update" "$log" \
    vmx_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  vmx_run_step "packages: install" "$log" \
    vmx_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
}

# Makes a locale available (the text conversion tests run under a decimal-comma locale).
vmx_ensure_locale() {
  local name="$1" compact
  compact="$(echo "$name" | tr '[:upper:]' '[:lower:]' | sed 's/utf-8/utf8/')"
  if locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | grep -qx "$compact"; then
    return 0
  fi
  echo "Generating locale $name"
  if grep -q "^# *$name UTF-8" /etc/locale.gen 2>/dev/null; then
    vmx_as_root sed -i "s/^# *$name UTF-8/$name UTF-8/" /etc/locale.gen
  elif ! grep -q "^$name UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$name UTF-8" | vmx_as_root tee -a /etc/locale.gen >/dev/null
  fi
  vmx_as_root locale-gen
}

# Fails, naming the files, when a tracked C++ file is not formatted as .clang-format says.
vmx_check_format() {
  local files=() unformatted=() file
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
      unformatted+=("$file")
    fi
  done
  if [ "${#unformatted[@]}" -gt 0 ]; then
    echo "error: not formatted (run clang-format -i on them): ${unformatted[*]}" >&2
    return 1
  fi
  echo "formatting: ${#files[@]} files as .clang-format says"
}
