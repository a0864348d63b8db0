# Runs the command-line suites (the GoogleTest programs named as arguments)
# against installed programs: test and install in MELVANE_INSTALLED_BINDIR,
# by default the directory this build installs them in. Each suite runs in
# shards side by side (MELVANE_INSTALLCHECK_SHARDS, default 4); each suite's
# result is printed and any failure fails the check.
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
shards=${MELVANE_INSTALLCHECK_SHARDS:-4}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for suite in "$@"; do
  for ((shard = 0; shard < shards; shard++)); do
    MELVANE_INSTALLED_BINDIR=$bindir GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
      "$suite" --gtest_brief=1 >"$logs/${#pids[@]}" 2>&1 &
    pids+=($!)
  done
done
failed=0
i=0
for suite in "$@"; do
  suite_failed=0
  for ((shard = 0; shard < shards; shard++, i++)); do
    if ! wait "${pids[$i]}"; then
      cat "$logs/$i" >&2
      suite_failed=1
    fi
  done
  if ((suite_failed)); then
    echo "FAIL: $suite against $bindir" >&2
    failed=1
  else
    echo "PASS: $suite against $bindir"
  fi
done
exit "$failed"
