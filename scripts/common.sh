# Shared by the README's commands: installs the Debian 12 packages the project needs.
# Source it; it defines functions only.

VMX_PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev libftdi1-dev
  umockdev libumockdev-dev
  locales fonts-dejavu-core clang-format
  clang libclang-rt-14-dev llvm-14
  dpkg-dev file
)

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

# Installs whichever of VMX_PACKAGES are missing; does nothing when all are there.
vmx_ensure_packages() {
  local missing=() pkg
  for pkg in "${VMX_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  vmx_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  vmx_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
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
