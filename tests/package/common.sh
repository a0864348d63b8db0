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

# source_package DIR: the source package of the committed tree, made as a
# packager makes it: the release tarball (scripts/release.sh) as
# DIR/melvane_UPSTREAM.orig.tar.gz, then dpkg-source -b; the tree unpacked
# from it with dpkg-source -x is DIR/melvane. The log is DIR/source.log.
# dpkg-source -b must ignore the build directories of the tree.
source_package() {
  local dir=$1 version upstream tarball
  mkdir -p "$dir"
  clone_committed "$dir/clone" || return 1
  # A build directory, as a developer's tree has one: no upstream change.
  mkdir -p "$dir/clone/build/obj" && echo junk >"$dir/clone/build/obj/file.o"
  {
    bash "$dir/clone/scripts/release.sh" --output "$dir/release" &&
      version=$(dpkg-parsechangelog -l "$dir/clone/debian/changelog" -S Version) &&
      upstream=${version%-*} && tarball=$dir/release/melvane-$upstream.tar.gz &&
      cp "$tarball" "$dir/melvane_$upstream.orig.tar.gz" &&
      mv "$dir/clone" "$dir/melvane-$upstream" &&
      (cd "$dir" && dpkg-source -b "melvane-$upstream") &&
      rm -rf "$dir/melvane-$upstream" "$dir/release" &&
      (cd "$dir" && dpkg-source -x "melvane_$version.dsc" melvane)
  } >"$dir/source.log" 2>&1 || {
    tail -n 40 "$dir/source.log" >&2
    return 1
  }
}

# build_package DIR [binary|full] [PROFILE]: builds the packages from the
# tree in DIR with dpkg-buildpackage, in parallel and without running the
# test suite inside it (the nocheck profile); they land in DIR's parent.
# binary (the default) builds the binary packages only, full the source
# package too (its orig tarball must be in DIR's parent). PROFILE is one
# more build profile. The log is DIR.log.
build_package() {
  local dir=$1 what=${2:-binary} profiles=nocheck${3:+,$3}
  local only=()
  [[ $what == binary ]] && only=(-b)
  (cd "$dir" && DEB_BUILD_OPTIONS="nocheck parallel=${MELVANE_PACKAGE_JOBS:-8}" \
    dpkg-buildpackage -us -uc "${only[@]}" --build-profiles="$profiles") >"$dir.log" 2>&1 || {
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
