#!/usr/bin/env bash
# The panel ended by a signal stops the chip as its close box does: for each of SIGINT,
# SIGTERM and SIGHUP, the trace of a run on the simulated board ends with the stop command.
#   panel_signal_test.sh PANEL
set -euo pipefail
panel="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for signal in INT TERM HUP; do
  trace="$work/$signal.trace"
  QT_QPA_PLATFORM=offscreen "$panel" --simulate --trace "$trace" &
  pid=$!
  # Wait (at most 10 s) for the monitor's first reading: the bridge is up.
  for _ in $(seq 1 200); do
    grep -q "read STATUS" "$trace" 2>/dev/null && break
    sleep 0.05
  done
  kill -s "$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  last="$(tail -n 1 "$trace" | cut -d' ' -f2-)"
  if [ "$last" != "command COMMAND/1 0x31 0 RESULT_OK" ]; then
    echo "SIG$signal: the trace ends with '$last', not the stop (exit $status)" >&2
    exit 1
  fi
  echo "SIG$signal: stopped (exit $status)"
done
