# Shared by the package tests: failure reporting and the built programs.
set -u
src=${MELVANE_SOURCE_DIR:?}
bin=${MELVANE_BINARY_DIR:?}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
skip() {
  echo "SKIP: $*"
  exit 77
}
