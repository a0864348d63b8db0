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

# require_git_checkout: skips unless the source tree is a git checkout (an
# unpacked release tarball is none) with git to read it.
require_git_checkout() {
  command -v git >/dev/null || skip "git is not installed"
  git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1 ||
    skip "the source tree is no git checkout (a release tarball has no history to build from)"
}

# clone_committed DIR: a clone of the committed tree (HEAD) of the source
# tree in DIR. Uncommitted changes are not in it: say so.
clone_committed() {
  local dir=$1
  git clone --quiet --shared --no-checkout "$src" "$dir" &&
    git -C "$dir" checkout --quiet --detach "$(git -C "$src" rev-parse HEAD)" || return 1
  if [[ -n $(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null) ]]; then
    echo "NOTE: the source tree has uncommitted changes; the committed tree is built"
  fi
}

# build_package DIR: builds the binary packages from the clone in DIR with
# dpkg-buildpackage, in parallel and without running the test suite inside
# it; they land in DIR's parent. The log is DIR.log.
build_package() {
  local dir=$1
  (cd "$dir" && DEB_BUILD_OPTIONS="nocheck parallel=${MELVANE_PACKAGE_JOBS:-8}" \
    dpkg-buildpackage -us -uc -b) >"$dir.log" 2>&1 || {
    tail -n 40 "$dir.log" >&2
    return 1
  }
}

# require_package_tools: skips unless root on a system with
# dpkg-buildpackage; fails when the package's build dependencies are missing.
require_package_tools() {
  ((EUID == 0)) || skip "needs root (dpkg database and package build)"
  command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed"
  local missing
  missing=$(cd "$src" && dpkg-checkbuilddeps -Pnocheck 2>&1) || {
    fail "build dependencies missing (scripts/dev.sh installs them): ${missing##*: }"
    finish
  }
}
