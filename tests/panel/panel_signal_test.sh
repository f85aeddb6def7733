#!/usr/bin/env bash
# The panel ended by a signal stops the chip as its close box does: for each of SIGINT,
# SIGTERM and SIGHUP, and for two signals at once (the second is absorbed), the trace of a run
# on the simulated board ends with the stop command.
#   panel_signal_test.sh PANEL
set -euo pipefail
panel="$1"
support="$(dirname "$0")/../support"
source "$support/test_folder.sh"
vmx_test_folder panel-signals
work="$VMX_TEST_FOLDER"
# In a sanitized build: fontconfig's leak on a long XDG_CONFIG_HOME is not the panel's.
export LSAN_OPTIONS="suppressions=$support/fontconfig.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
for signals in INT TERM HUP QUIT INT,TERM; do
  trace="$work/$signals.trace"
  # The fields the panel remembers go to this run's folder, not the user's.
  XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$panel" --simulate --trace "$trace" &
  pid=$!
  # Wait (at most 10 s) for the monitor's first reading: the bridge is up.
  for _ in $(seq 1 200); do
    grep -q "read STATUS" "$trace" 2>/dev/null && break
    sleep 0.05
  done
  for signal in ${signals//,/ }; do kill -s "$signal" "$pid"; done
  status=0
  wait "$pid" || status=$?
  # The stop, then the one look at STATUS that confirms it.
  last="$(tail -n 2 "$trace" | cut -d' ' -f2- | tr '\n' '|')"
  if [ "$last" != "command COMMAND/1 0x31 0 RESULT_OK|read STATUS/4 0x00000000 0 RESULT_OK|" ]; then
    echo "$signals: the trace ends with '$last', not the stop and its check (exit $status)" >&2
    exit 1
  fi
  first="${signals%%,*}"
  expected=$((128 + $(kill -l "$first")))
  if [ "$status" -ne "$expected" ]; then
    echo "$signals: exit $status, not $expected" >&2
    exit 1
  fi
  echo "$signals: stopped (exit $status)"
done
