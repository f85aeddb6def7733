#!/usr/bin/env bash
# A profile whose key holds a terminal title escape, a C1 CSI and a \u0000 ends the panel's
# start with the whole message, escaped: no control reaches the terminal and the NUL does not
# cut the message short.
#   panel_profile_key_test.sh PANEL
set -euo pipefail
panel="$1"
work="$(mktemp -d "${TEST_TMPDIR:-${TMPDIR:-/tmp}}/panel-profile-key.XXXXXX")"
trap 'rm -rf "$work"' EXIT
profile="$work/key.json"
printf '%s' '{"format": 1, "\u001b]0;owned\u0007\u0000tail\u009b2J\\": 5}' >"$profile"
status=0
QT_QPA_PLATFORM=offscreen "$panel" --simulate --profile "$profile" 2>"$work/err" || status=$?
if [ "$status" -ne 2 ]; then
  echo "exit $status, not 2" >&2
  exit 1
fi
expected="vmx7804: $profile: unknown key \"\\x1b]0;owned\\x07\\x00tail\\xc2\\x9b2J\\\\\" (a profile has"
if ! grep -qF -- "$expected" "$work/err"; then
  echo "the message is not the whole key escaped:" >&2
  cat -v "$work/err" >&2
  exit 1
fi
if LC_ALL=C grep -qP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$work/err"; then
  echo "a control byte reached the terminal:" >&2
  cat -v "$work/err" >&2
  exit 1
fi
echo "escaped: $(cat "$work/err")"
