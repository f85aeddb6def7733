#!/usr/bin/env bash
# Ends of the panel that skip its dialog still stop the chip. Each case runs under the emulated
# FT2232 launcher, whose chip outlives the panel, so that a second program can look at it:
# vmx7804ctl starts a jog, the panel runs over the moving axis, then
#   display: the panel's X display (an Xvfb of its own) goes away under it; Qt exits 1, and
#            the trace ends with the stop and its STATUS read;
#   pipe:    the reader of `--trace -` goes away; the panel lives on (no death by SIGPIPE,
#            status 141) until a SIGTERM ends it the usual way, exit 143;
# and in both a new session finds the chip at rest.
#   panel_lost_output_test.sh PANEL VMX7804CTL LAUNCHER
set -euo pipefail

# ---- inside the launcher: one case ----
if [ "${1:-}" = "--case" ]; then
  case_name="$2" panel="$3" ctl="$4" work="$5"
  printf 'set-speed --fl 100 --start fl\njog plus\n' | "$ctl" run - >"$work/jog.out"
  case "$case_name" in
    display)
      DISPLAY=":$VMX_TEST_DISPLAY" QT_QPA_PLATFORM=xcb \
        "$panel" --trace "$work/trace" 2>"$work/panel.err" &
      pid=$!
      # Wait (at most 10 s) for the monitor's first reading: the bridge is up.
      for _ in $(seq 1 200); do
        grep -q "read STATUS" "$work/trace" 2>/dev/null && break
        sleep 0.05
      done
      kill "$VMX_TEST_XVFB"
      ;;
    pipe)
      mkfifo "$work/pipe"
      # The reader takes the trace up to the monitor's first STATUS read and goes.
      sed '/read STATUS/q' <"$work/pipe" >"$work/trace" &
      reader=$!
      # The launcher may hand SIGPIPE on ignored: the panel must ignore it by itself.
      QT_QPA_PLATFORM=offscreen env --default-signal=PIPE \
        "$panel" --trace - 2>"$work/pipe" &
      pid=$!
      wait "$reader"
      # Every write of the trace fails from here on, the stop's own among them.
      kill -s TERM "$pid"
      ;;
  esac
  status=0
  wait "$pid" || status=$?
  echo "$status" >"$work/status"
  "$ctl" status >"$work/after.out" || true
  exit 0
fi

# ---- the cases ----
panel="$1" ctl="$2" launcher="$3"
command -v Xvfb >/dev/null || {
  echo "Xvfb is not installed (apt-get install xvfb): a broken test machine" >&2
  exit 1
}
root="$(mktemp -d "${TEST_TMPDIR:-${TMPDIR:-/tmp}}/panel_lost_output.XXXXXX")"
xvfb=''
trap 'if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi; rm -rf "$root"' EXIT

fail() {
  echo "$1: $2" >&2
  for file in "$work"/*.out "$work"/*.err; do
    [ -f "$file" ] && { echo "--- $(basename "$file")" >&2; cat "$file" >&2; }
  done
  exit 1
}

for case_name in display pipe; do
  work="$root/$case_name"
  mkdir "$work"
  if [ "$case_name" = display ]; then
    # Xvfb writes its display number once it listens.
    Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" >"$work/xvfb.err" 2>&1 &
    xvfb=$!
    for _ in $(seq 1 200); do
      [ -s "$work/display" ] && break
      sleep 0.05
    done
    [ -s "$work/display" ] || fail "$case_name" "Xvfb did not start"
    export VMX_TEST_DISPLAY="$(cat "$work/display")" VMX_TEST_XVFB="$xvfb"
  fi
  timeout 60 "$launcher" -- bash "$0" --case "$case_name" "$panel" "$ctl" "$work" \
    >"$work/launcher.out" 2>&1 || fail "$case_name" "the launcher failed"
  grep -q "2: jog plus: 0 RESULT_OK" "$work/jog.out" || fail "$case_name" "no jog"

  status="$(cat "$work/status")"
  last="$(tail -n 2 "$work/trace" | cut -d' ' -f2- | tr '\n' '|')"
  case "$case_name" in
    display)
      [ "$status" -eq 1 ] || fail "$case_name" "exit $status, not Qt's 1"
      grep -q "X11 connection broke" "$work/panel.err" ||
        fail "$case_name" "the panel did not lose its display"
      # The stop, then the one look at STATUS that confirms it.
      [ "$last" = "command COMMAND/1 0x31 0 RESULT_OK|read STATUS/4 0x00000000 0 RESULT_OK|" ] ||
        fail "$case_name" "the trace ends with '$last', not the stop and its check"
      ;;
    pipe)
      [ "$status" -eq 143 ] || fail "$case_name" "exit $status, not 143 (SIGTERM)"
      grep -q "read STATUS" "$work/trace" || fail "$case_name" "the trace never reached the pipe"
      ;;
  esac
  grep -q "condition Cessation (0)" "$work/after.out" ||
    fail "$case_name" "the axis still runs after the panel: $(head -n 2 "$work/after.out")"
  echo "$case_name: stopped (exit $status)"
done
