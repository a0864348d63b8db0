# Two builds of the Debian packages from two clones of the committed tree
# give the same files bit for bit, although the clones lie at different
# paths (of different lengths), their files carry different times, and the
# builds run one after the other with different umasks and time zones; and
# neither holds the path it was built at.
source "$(dirname "$0")/common.sh"
require_package_tools
require_git_checkout
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/one" "$work/second-build/at/a/longer/path"
first=$work/one/melvane
second=$work/second-build/at/a/longer/path/melvane-source
clone_committed "$first" && clone_committed "$second" || {
  fail "cannot clone the source tree"
  finish
}
# The second clone's files as if checked out right after the commit (the
# first clone's carry the time of now).
committed=$(git -C "$second" log -1 --format=%ct)
find "$second" -path "$second/.git" -prune -o -exec touch -h -d "@$((committed + 1))" {} +

(umask 022 && TZ=UTC build_package "$first") || fail "the first build failed"
(umask 002 && TZ=Pacific/Kiritimati build_package "$second") || fail "the second build failed"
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
