# The release: one version, set by project(melvane VERSION ...) and shown by
# the programs, that the top entries of NEWS and debian/changelog name; a
# LICENSE that says what debian/copyright says; and a tarball of the
# committed tree, with its SHA-256 sum, that holds exactly the tracked files,
# comes out the same when made again, and builds and passes a fast part of
# the suite once unpacked elsewhere (where this test, having no git history
# to make a tarball from, skips).
source "$(dirname "$0")/common.sh"
version=${MELVANE_PROJECT_VERSION:?}

line=$(LC_ALL=C "$bin/bin/install" --version | head -n 1)
[[ $line == "install ("*") $version" ]] || fail "install --version says '$line', not version $version"
news=$(sed -nE 's/^Version ([^ ]+) \([0-9]{4}-[0-9]{2}-[0-9]{2}\)$/\1/p' "$src/NEWS" | head -n 1)
[[ $news == "$version" ]] || fail "the top entry of NEWS is for version '$news', not $version"
changelog=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version 2>/dev/null)
[[ $changelog == "$version"-* ]] ||
  fail "the top entry of debian/changelog is for '$changelog', not $version with a Debian revision"

# LICENSE: the holders' line of debian/copyright, then its Expat text (the
# stand-alone licence paragraph, unfolded).
holders=$(sed -nE 's/^Copyright: (.*)$/\1/p' "$src/debian/copyright" | head -n 1)
expat=$(awk '/^License: Expat$/ { text = ""; inside = 1; next }
  inside && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; text = text $0 "\n"; next }
  { inside = 0 }
  END { printf "%s", text }' "$src/debian/copyright")
[[ -n $holders && -n $expat ]] || fail "debian/copyright has no holders' line or no Expat text"
[[ "$(cat "$src/LICENSE")" == "Copyright (C) $holders"$'\n\n'"${expat%$'\n'}" ]] ||
  fail "LICENSE does not match debian/copyright"
rights=$(LC_ALL=C "$bin/bin/install" --version | sed -n 2p)
[[ $rights == "Copyright (C) $holders." ]] || fail "install --version says '$rights', debian/copyright '$holders'"
((failures == 0)) || finish

require_git_checkout
work=$(mktemp -d)
gnupg=
cleanup() {
  [[ -n $gnupg ]] && GNUPGHOME=$gnupg gpgconf --kill all 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
name=melvane-$version
# From a clone of the committed tree: the source tree may have changes.
clone_committed "$work/clone" >/dev/null || {
  fail "cannot clone the source tree"
  finish
}
bash "$work/clone/scripts/release.sh" --output "$work/out" >"$work/release.log" 2>&1 || {
  fail "scripts/release.sh failed: $(cat "$work/release.log")"
  finish
}
(cd "$work/out" && sha256sum --quiet -c "$name.tar.gz.sha256") || fail "the tarball does not match its sum"
tar -tzf "$work/out/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | sort >"$work/contents"
git -C "$src" ls-tree -r --name-only HEAD | sort >"$work/tracked"
diff "$work/tracked" "$work/contents" >"$work/contents.diff" ||
  fail "the tarball does not hold exactly the tracked files: $(head -n 20 "$work/contents.diff")"
modes=$(tar -tvzf "$work/out/$name.tar.gz" | awk '{ print $1 }' | sort -u | tr '\n' ' ')
[[ $modes == "-rw-r--r-- -rwxr-xr-x drwxr-xr-x " ]] || fail "the tarball's members have the modes $modes"
bash "$work/clone/scripts/release.sh" --output "$work/again" >/dev/null 2>&1 &&
  cmp -s "$work/out/$name.tar.gz" "$work/again/$name.tar.gz" ||
  fail "making the tarball again gives other bytes"

# What release.sh refuses, each in a clone of its own: a changelog entry not
# yet released, a tag that names another version, uncommitted changes.
commit_all() {
  git -C "$1" -c user.name=release-test -c user.email=release-test@melvane.invalid \
    commit -q -a -m "$2"
}
refusals=(
  "UNRELEASED|sed -i '1s/) unstable;/) UNRELEASED;/' debian/changelog && commit_all . unreleased|HEAD|the top entry of debian/changelog is UNRELEASED"
  "a tag of another version|git tag v9.9.9|v9.9.9|the tag v9.9.9 does not name version $version"
  "uncommitted changes|echo change >>NEWS|HEAD|has uncommitted changes"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r what change rev message <<<"$row"
  clone=$work/refuse-${what// /-}
  clone_committed "$clone" >/dev/null && (cd "$clone" && eval "$change") || {
    fail "cannot prepare the case '$what'"
    continue
  }
  out=$(bash "$clone/scripts/release.sh" --output "$clone.out" "$rev" 2>&1)
  status=$?
  [[ $status == 1 && $out == *"$message"* && ! -e $clone.out/$name.tar.gz ]] ||
    fail "release.sh with $what: status $status, '$out'"
done

# With a key, the tarball is signed, and release.sh says how to verify it.
if command -v gpg >/dev/null && command -v gpgconf >/dev/null; then
  gnupg=$work/gnupg
  mkdir -m 700 "$gnupg"
  GNUPGHOME=$gnupg gpg --batch --quiet --passphrase '' \
    --quick-gen-key 'melvane release test <release-test@melvane.invalid>' default default never \
    2>"$work/gpg.log" || fail "cannot make a key: $(cat "$work/gpg.log")"
  out=$(GNUPGHOME=$gnupg bash "$work/clone/scripts/release.sh" --output "$work/signed" \
    --sign release-test@melvane.invalid 2>&1) || fail "release.sh --sign failed: $out"
  [[ $out == *"verify with: gpg --verify $name.tar.gz.asc $name.tar.gz"* ]] ||
    fail "release.sh --sign does not say how to verify: $out"
  (cd "$work/signed" && GNUPGHOME=$gnupg gpg --batch --quiet --verify "$name.tar.gz.asc" "$name.tar.gz" \
    2>/dev/null) || fail "the signature does not verify"
else
  echo "NOTE: gpg is not installed: signing is not checked"
fi

# Unpacked elsewhere (under a directory only root may enter), it configures
# with the Unix Makefiles generator and the distribution's build flags (a
# fortify level of 3 among them, which must stay), builds with warnings as
# errors, passes its format check (scripts/dev.sh format, without git) and
# the checks of its documentation, translations and install step and one
# command-line suite, some of whose cases run as an unprivileged user.
mkdir "$work/unpacked"
tar -xzf "$work/out/$name.tar.gz" -C "$work/unpacked"
tree=$work/unpacked/$name
jobs=${MELVANE_PACKAGE_JOBS:-8}
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed 's/-D_FORTIFY_SOURCE=2/-D_FORTIFY_SOURCE=3/'
}
cppflags=$(flags CPPFLAGS)
[[ $cppflags == *-D_FORTIFY_SOURCE=3* ]] || cppflags+=" -D_FORTIFY_SOURCE=3"
{ (cd "$tree" && CFLAGS="$(flags CFLAGS)" CXXFLAGS="$(flags CXXFLAGS)" CPPFLAGS="$cppflags" \
  LDFLAGS="$(flags LDFLAGS)" cmake -S . -B build -G "Unix Makefiles" -DMELVANE_WERROR=ON \
  -DMELVANE_BENCH=OFF) && cmake --build "$tree/build" -j "$jobs"; } >"$work/build.log" 2>&1 || {
  fail "the unpacked tarball does not build: $(grep -m 20 -E 'warning|error' "$work/build.log")"
  finish
}
grep -q -- '-D_FORTIFY_SOURCE=3' "$tree/build/compile_commands.json" &&
  ! grep -q -- '-D_FORTIFY_SOURCE=2' "$tree/build/compile_commands.json" ||
  fail "the build does not keep the given fortify level 3"
line=$(LC_ALL=C "$tree/build/bin/install" --version | head -n 1)
[[ $line == "install ("*") $version" ]] || fail "the tarball's install --version says '$line'"
(cd "$tree" && bash scripts/dev.sh format) >"$work/format.log" 2>&1 ||
  fail "scripts/dev.sh format fails in the unpacked tarball: $(tail -n 5 "$work/format.log")"
ctest --test-dir "$tree/build" -j "$jobs" --no-tests=error --output-on-failure \
  -R '^(package\.(man_pages|translations_template|translations_complete|install_prefix|release)$|dirs_cli_test\.)' \
  >"$work/ctest.log" 2>&1 || fail "the unpacked tarball fails its tests: $(tail -n 40 "$work/ctest.log")"
grep -qE 'package\.release .*Skipped' "$work/ctest.log" ||
  fail "the release test does not skip in the unpacked tarball: $(grep 'package\.release' "$work/ctest.log")"
finish
