# The Debian packages built from a clone of the committed tree and those
# built from the source package of the same commit (the release tarball as
# the orig tarball, unpacked with dpkg-source -x) are the same files bit for
# bit, although the trees lie at different paths (of different lengths),
# their files carry different times (those of the unpacked source package
# set long before the changelog's date), and the builds run one after the
# other with different umasks and time zones; and neither holds the path it
# was built at.
source "$(dirname "$0")/common.sh"
require_package_tools
require_git_checkout
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/one" "$work/second-build/at/a/longer/path"
first=$work/one/melvane
second=$work/second-build/at/a/longer/path/melvane
clone_committed "$first" && source_package "${second%/*}" || {
  fail "cannot make the clone and the source package"
  finish
}
find "$second" -exec touch -h -d @1000000000 {} +

(umask 022 && TZ=UTC build_package "$first") || fail "the build from the clone failed"
(umask 002 && TZ=Pacific/Kiritimati build_package "$second") ||
  fail "the build from the source package failed"
((failures == 0)) || finish

version=$(dpkg-parsechangelog -l "$first/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
for name in "melvane_${version}_$arch.deb" "melvane-dbgsym_${version}_$arch.deb"; do
  a=$work/one/$name
  b=${second%/*}/$name
  if [[ ! -f $a || ! -f $b ]]; then
    fail "$name was not built twice"
  elif ! cmp -s "$a" "$b"; then
    # Say where they differ: the members, then the files of the data.
    for dir in a b; do
      mkdir -p "$work/diff/$dir"
      dpkg-deb -R "${!dir}" "$work/diff/$dir/root"
      ar tv "${!dir}" >"$work/diff/$dir/members"
    done
    fail "$name differs between the builds:"$'\n'"$(diff -r "$work/diff/a" "$work/diff/b" | head -n 20)"
  fi
  # No file of the package holds the path it was built at, the debugging
  # information (compressed in its sections) included.
  if [[ -f $a ]]; then
    contents=$work/contents/$name
    mkdir -p "$contents"
    dpkg-deb -x "$a" "$contents" || fail "cannot unpack $name"
    find "$contents" -name '*.debug' -exec objcopy --decompress-debug-sections {} \;
    found=$(grep -rlF "$work/" "$contents" | sed "s|^$contents||")
    [[ -z $found ]] || fail "$name holds the build path in: $found"
  fi
done
finish
