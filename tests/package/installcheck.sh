# Runs the command-line suites (the GoogleTest programs named as arguments)
# against installed programs: test and install in MELVANE_INSTALLED_BINDIR,
# by default the directory this build installs them in. The suites run side
# by side; each one's summary is printed and any failure fails the check.
set -u
bindir=${MELVANE_INSTALLED_BINDIR:-${MELVANE_DEFAULT_BINDIR:?}}
for program in test install; do
  if [[ ! -x $bindir/$program ]]; then
    echo "installcheck: no installed $program in $bindir (cmake --install first, or set MELVANE_INSTALLED_BINDIR)" >&2
    exit 1
  fi
done
(($# > 0)) || {
  echo "installcheck: no command-line suites given" >&2
  exit 1
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for suite in "$@"; do
  MELVANE_INSTALLED_BINDIR=$bindir "$suite" --gtest_brief=1 >"$logs/${#pids[@]}" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "PASS: ${*:i+1:1} against $bindir"
  else
    cat "$logs/$i" >&2
    echo "FAIL: ${*:i+1:1} against $bindir" >&2
    failed=1
  fi
done
exit "$failed"
