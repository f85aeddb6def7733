#!/usr/bin/env bash
# Builds the Debian packages of a configured build tree into a scratch folder and checks what
# a user or Debian's tools would trip over: where the maintainer comes from (and the refusal
# when there is none), the control fields, each package's copyright file and changelog, the
# manual pages, the README's pictures and examples, the daemon's unit template and udev rule,
# and lintian's verdict.
#   check_package.sh BUILD_DIR VERSION
set -euo pipefail
build="$1" version="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source="$(dirname "$here")"

# A folder of this run (under TEST_TMPDIR when set), so two runs at once do not share one.
source "$source/tests/support/test_folder.sh"
vmx_test_folder package-check
scratch="$VMX_TEST_FOLDER"
# cpack's and dpkg-deb's own temporary files go there too.
export TMPDIR="$scratch"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs a command with no packager of the caller's: no DEB* variables, no git configuration
# but the file GITCONFIG (/dev/null for none), outside any repository.
isolated() {
  local gitconfig="$1"
  shift
  env -u DEBFULLNAME -u DEBEMAIL GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL="$gitconfig" \
    GIT_DIR="$scratch/no-repository" "$@"
}

# Where the maintainer comes from: name | DEBFULLNAME | DEBEMAIL | git's user | expected
# (a maintainer, or "refused: TEXT" for an error that contains TEXT).
gitconfig="$scratch/gitconfig"
printf '[user]\n\tname = Git User\n\temail = git.user@example.org\n' >"$gitconfig"
while IFS='|' read -r name debfullname debemail git expected; do
  config=/dev/null
  [ "$git" = yes ] && config="$gitconfig"
  vars=()
  [ -n "$debfullname" ] && vars+=("DEBFULLNAME=$debfullname")
  [ -n "$debemail" ] && vars+=("DEBEMAIL=$debemail")
  status=0
  out="$(isolated "$config" env "${vars[@]}" cmake -P "$here/maintainer.cmake" 2>&1)" || status=$?
  out="$(tr -s ' \n' ' ' <<<"$out")"
  case "$expected" in
    refused:*)
      [ "$status" -ne 0 ] && [[ "$out" == *"${expected#refused: }"* ]] ||
        fail "maintainer, $name: expected a refusal with '${expected#refused: }', got ($status) $out" ;;
    *)
      [ "$status" -eq 0 ] && [ "$out" = "$expected " ] ||
        fail "maintainer, $name: expected '$expected', got ($status) $out" ;;
  esac
done <<'CASES'
Debian's two variables|Ann Packer|ann@example.org|yes|Ann Packer <ann@example.org>
DEBEMAIL with the name in it||Ann Packer <ann@example.org>|no|Ann Packer <ann@example.org>
DEBEMAIL with a name, DEBFULLNAME wins|Bo Other|Ann Packer <ann@example.org>|no|Bo Other <ann@example.org>
git's user when DEBEMAIL is missing|Ann Packer||yes|Git User <git.user@example.org>
git's user alone|||yes|Git User <git.user@example.org>
nothing set|||no|refused: set DEBFULLNAME and DEBEMAIL
a placeholder host|Ann Packer|ann@localhost|yes|refused: 'ann@localhost', which mail cannot reach
a host of one label|Ann Packer|ann@mailhost|yes|refused: 'ann@mailhost', which mail cannot reach
a name with brackets|Ann <Packer>|ann@example.org|no|refused: holds '<' or '>'
CASES

# cpack itself refuses, before packing anything, when no maintainer is known.
status=0
out="$(isolated /dev/null cpack --config "$build/CPackConfig.cmake" -B "$scratch/refused" 2>&1)" ||
  status=$?
if [ "$status" -eq 0 ] || [[ "$out" != *"no maintainer for the packages"* ]]; then
  fail "cpack without a maintainer: expected a refusal, got ($status) $out"
fi
compgen -G "$scratch/refused/*.deb" >/dev/null && fail "cpack without a maintainer made a package"

maintainer="Package Test <package-test@example.org>"
DEBFULLNAME="Package Test" DEBEMAIL=package-test@example.org \
  cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=()
for package in vmx7804 python3-vmx7804 vmx7804d; do
  deb="$(compgen -G "$scratch/${package}_${version}_*.deb" | head -n 1 || true)"
  if [ -z "$deb" ]; then
    fail "no ${package}_${version}_*.deb in $scratch"
    continue
  fi
  debs+=("$deb")
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Maintainer)" = "$maintainer" ] ||
    fail "$package: Maintainer is '$(field Maintainer)', not '$maintainer'"
  synopsis="$(field Description | head -n 1)"
  [ "${#synopsis}" -le 80 ] || fail "$package: the synopsis is ${#synopsis} characters (at most 80)"
  while IFS= read -r line; do
    [ "${#line}" -le 80 ] || fail "$package: a description line is over 80 characters: $line"
  done < <(field Description | tail -n +2)
  depends="$(field Depends)"
  [[ "$depends" == *"libc6"* ]] || fail "$package: Depends names no shared library: $depends"
  case "$package" in
    vmx7804)
      [ "$(field Recommends)" = "python3-vmx7804 (= $version)" ] ||
        fail "vmx7804 recommends '$(field Recommends)', not python3-vmx7804 (= $version)"
      [[ "$depends" != *python3* ]] || fail "vmx7804 depends on Python: $depends" ;;
    python3-vmx7804)
      [[ "$depends" == *"python3 (>= "* ]] || fail "python3-vmx7804 names no interpreter: $depends" ;;
    vmx7804d)
      # A rig machine installs the daemon without the panel's Qt or the module's Python.
      [[ "$depends" != *python3* && "$depends" != *qt6* ]] ||
        fail "vmx7804d depends on more than its libraries: $depends"
      [[ "$depends" == *libgrpc++* ]] || fail "vmx7804d's Depends lacks gRPC's library: $depends"
      [ -z "$(field Recommends)" ] || fail "vmx7804d recommends '$(field Recommends)'" ;;
  esac

  root="$scratch/root-$package"
  dpkg-deb -x "$deb" "$root"
  doc="$root/usr/share/doc/$package"
  # Debian's machine-readable format: the Format line first, a Files paragraph for everything
  # with its Copyright and a License whose text stands somewhere in the file.
  copyright="$doc/copyright"
  if [ ! -f "$copyright" ]; then
    fail "$package: no usr/share/doc/$package/copyright"
  else
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "$package: the copyright file does not start with the format's Format line"
    grep -qx 'Files: \*' "$copyright" || fail "$package: the copyright file has no 'Files: *' paragraph"
    grep -q '^Copyright: [^ ]' "$copyright" || fail "$package: the copyright file names no holder"
    licence="$(sed -n 's/^License: //p' "$copyright" | head -n 1)"
    [ -n "$licence" ] || fail "$package: the copyright file names no licence"
    # The licence's text follows its name on indented lines, in that paragraph or a later one.
    awk -v l="License: $licence" '$0 == l { getline; if ($0 ~ /^ /) found = 1 } END { exit !found }' \
      "$copyright" || fail "$package: the copyright file has no text for the licence '$licence'"
  fi
  changelog="$doc/changelog.Debian.gz"
  if [ ! -f "$changelog" ]; then
    fail "$package: no usr/share/doc/$package/changelog.Debian.gz"
  else
    zcat "$changelog" | head -n 1 | grep -q "^vmx7804 ($version) " ||
      fail "$package: the changelog's latest entry is not version $version"
    zcat "$changelog" | grep -qF -- " -- $maintainer  " ||
      fail "$package: the changelog is not signed by $maintainer"
  fi
done

# Each program in its package, with the manual page that carries its own help.
while read -r package program; do
  root="$scratch/root-$package"
  [ -x "$root/usr/bin/$program" ] || fail "$package lacks usr/bin/$program"
  page="$root/usr/share/man/man1/$program.1.gz"
  if [ ! -f "$page" ]; then
    fail "$package: no manual page usr/share/man/man1/$program.1.gz"
  else
    zcat "$page" | grep -q -- 'simulate' || fail "the manual page of $program lacks its options"
  fi
done <<'PROGRAMS'
vmx7804 vmx7804
vmx7804 vmx7804ctl
vmx7804d vmx7804d
PROGRAMS
# The daemon is in its own package only.
for file in usr/bin/vmx7804d usr/share/man/man1/vmx7804d.1.gz usr/lib/systemd/system/vmx7804d@.service; do
  [ ! -e "$scratch/root-vmx7804/$file" ] || fail "vmx7804 holds $file, which is vmx7804d's"
done

# The unit template runs the packaged daemon for the instance's bridge, and the package gives
# the daemon's group the bridge through its own udev rule.
root="$scratch/root-vmx7804d"
unit="$root/usr/lib/systemd/system/vmx7804d@.service"
if [ ! -f "$unit" ]; then
  fail "vmx7804d: no usr/lib/systemd/system/vmx7804d@.service"
else
  exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
  [[ "$exec_start" == "/usr/bin/vmx7804d --device %I "* ]] ||
    fail "vmx7804d@.service does not run /usr/bin/vmx7804d for its instance: $exec_start"
  group="$(sed -n 's/.*--group \([^ ]*\).*/\1/p' <<<"$exec_start")"
  grep -qx "SupplementaryGroups=$group" "$unit" ||
    fail "vmx7804d@.service's daemon is not in the group '$group' it gives the socket"
  grep -qx 'RuntimeDirectory=vmx7804' "$unit" ||
    fail "vmx7804d@.service has no RuntimeDirectory=vmx7804 for its socket"
  rule="$root/usr/lib/udev/rules.d/60-vmx7804d-bridge.rules"
  [ -f "$rule" ] && grep -q "GROUP=\"$group\"" "$rule" ||
    fail "vmx7804d has no udev rule giving the bridge to the group '$group'"
fi
# Its postinst applies the rule and, the unit being a template, enables or starts nothing.
deb="$(compgen -G "$scratch/vmx7804d_${version}_*.deb" | head -n 1 || true)"
if [ -n "$deb" ]; then
  postinst="$(dpkg-deb -I "$deb" postinst 2>/dev/null || true)"
  [[ "$postinst" == *"udevadm trigger"* ]] || fail "vmx7804d's postinst does not apply its udev rule"
  [[ "$postinst" != *systemctl* && "$postinst" != *deb-systemd* ]] ||
    fail "vmx7804d's postinst enables or starts a unit"
fi

root="$scratch/root-vmx7804"
doc="$root/usr/share/doc/vmx7804"

# Every picture the README shows, at its path relative to the installed README.
[ -f "$doc/README.md" ] || fail "no usr/share/doc/vmx7804/README.md"
pictures=0
while IFS= read -r picture; do
  pictures=$((pictures + 1))
  [ -f "$doc/$picture" ] || fail "the installed README shows $picture, which the package lacks"
done < <(grep -oE '!\[[^]]*\]\([^) ]+' "$doc/README.md" | sed 's/.*](//')
[ "$pictures" -gt 0 ] || fail "found no picture in the installed README (has the syntax changed?)"

# Every example of the sources, in examples/ beside the installed README, which says so.
grep -q '/usr/share/doc/vmx7804/examples/' "$doc/README.md" ||
  fail "the installed README does not say where the examples are"
examples=0
while IFS= read -r example; do
  examples=$((examples + 1))
  installed="${example#examples/}"
  installed="${installed/#cli\/examples\//cli/}"
  [ -f "$doc/examples/$installed" ] || fail "the package lacks the example $example (examples/$installed)"
done < <(cd "$source" && find cli/examples -name '*.vmx' &&
         find examples/profiles examples/python -type f ! -path '*/__pycache__/*' ! -name '*.pyc')
[ "$examples" -gt 0 ] || fail "found no example in the sources"

if ! command -v lintian >/dev/null 2>&1; then
  fail "lintian is not installed (apt-get install lintian; scripts/test installs it)"
elif [ "${#debs[@]}" -gt 0 ]; then
  status=0
  lintian --fail-on error,warning "${debs[@]}" || status=$?
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit $status), above"
fi

[ "$failures" -eq 0 ] || exit 1
echo "packages ok: $(for deb in "${debs[@]}"; do basename "$deb"; done | tr '\n' ' ')"
