#!/usr/bin/env bash
# Builds the Debian package of a configured build tree into a scratch folder of this run and
# checks what a user or Debian's tools would trip over: the control fields, the copyright file,
# and the pictures the installed README shows.
#   check_package.sh BUILD_DIR MAINTAINER
set -euo pipefail
build="$1" maintainer="$2"

# A folder of this run (under TEST_TMPDIR when set), so two runs at once do not share one.
source "$(dirname "$0")/../tests/support/test_folder.sh"
vmx_test_folder package-check
scratch="$VMX_TEST_FOLDER"
# cpack's and dpkg-deb's own temporary files go there too.
export TMPDIR="$scratch"
cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/vmx7804_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || { echo "no package in $scratch"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer is '$(field Maintainer)', not '$maintainer'"
synopsis="$(field Description | head -n 1)"
[ "${#synopsis}" -le 80 ] || fail "the synopsis is ${#synopsis} characters (at most 80): $synopsis"
while IFS= read -r line; do
  [ "${#line}" -le 80 ] || fail "a description line is over 80 characters: $line"
done < <(field Description | tail -n +2)

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
doc="$root/usr/share/doc/vmx7804"

# Debian's machine-readable format: the Format line first, a Files paragraph for everything
# with its Copyright and a License whose text stands somewhere in the file.
copyright="$doc/copyright"
if [ ! -f "$copyright" ]; then
  fail "no usr/share/doc/vmx7804/copyright"
else
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file does not start with the format's Format line"
  grep -qx 'Files: \*' "$copyright" || fail "the copyright file has no 'Files: *' paragraph"
  grep -q '^Copyright: [^ ]' "$copyright" || fail "the copyright file names no holder"
  licence="$(sed -n 's/^License: //p' "$copyright" | head -n 1)"
  [ -n "$licence" ] || fail "the copyright file names no licence"
  # The licence's text follows its name on indented lines, in that paragraph or a later one.
  awk -v l="License: $licence" '$0 == l { getline; if ($0 ~ /^ /) found = 1 } END { exit !found }' \
    "$copyright" || fail "the copyright file has no text for the licence '$licence'"
fi

# Every picture the README shows, at its path relative to the installed README.
[ -f "$doc/README.md" ] || fail "no usr/share/doc/vmx7804/README.md"
pictures=0
while IFS= read -r picture; do
  pictures=$((pictures + 1))
  [ -f "$doc/$picture" ] || fail "the installed README shows $picture, which the package lacks"
done < <(grep -oE '!\[[^]]*\]\([^) ]+' "$doc/README.md" | sed 's/.*](//')
[ "$pictures" -gt 0 ] || fail "found no picture in the installed README (has the syntax changed?)"

[ "$failures" -eq 0 ] || exit 1
echo "package ok: $(basename "$deb")"
