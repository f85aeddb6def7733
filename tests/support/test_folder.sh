# shellcheck shell=bash
# The folder a shell test writes its files in, as the C++ tests' TestFolder(): fresh for each
# run, under TEST_TMPDIR when that is set and the system's temporary folder (TMPDIR, else /tmp)
# when not, so two runs of the suite side by side never share a file. Source it; it defines
# functions only.

# vmx_test_folder NAME
# Makes the folder (NAME.XXXXXX) and sets VMX_TEST_FOLDER to it. When the script exits the
# folder is removed if the exit status is 0 and kept otherwise, with a line on standard error
# saying where. Sets the EXIT trap, so a script that needs one of its own calls
# vmx_test_folder_end in it.
vmx_test_folder() {
  local base="${TEST_TMPDIR:-${TMPDIR:-/tmp}}"
  mkdir -p "$base" || return 1
  VMX_TEST_FOLDER="$(mktemp -d "$base/$1.XXXXXX")" || {
    echo "error: cannot make a test folder in $base" >&2
    return 1
  }
  trap vmx_test_folder_end EXIT
}

# Removes VMX_TEST_FOLDER after a passing run, keeps it after a failing one.
vmx_test_folder_end() {
  local status=$?
  if [ -n "${VMX_TEST_FOLDER:-}" ] && [ -d "$VMX_TEST_FOLDER" ]; then
    if [ "$status" -eq 0 ]; then
      rm -rf "$VMX_TEST_FOLDER"
    else
      echo "kept the test's files in $VMX_TEST_FOLDER" >&2
    fi
  fi
  return "$status"
}
