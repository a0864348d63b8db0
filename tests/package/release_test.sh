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
[[ $changelog == "$version" ]] || fail "the top entry of debian/changelog is for '$changelog', not $version"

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
trap 'rm -rf "$work"' EXIT
name=melvane-$version
bash "$src/scripts/release.sh" --output "$work/out" >"$work/release.log" 2>&1 || {
  fail "scripts/release.sh failed: $(cat "$work/release.log")"
  finish
}
(cd "$work/out" && sha256sum --quiet -c "$name.tar.gz.sha256") || fail "the tarball does not match its sum"
tar -tzf "$work/out/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | sort >"$work/contents"
git -C "$src" ls-tree -r --name-only HEAD | sort >"$work/tracked"
diff "$work/tracked" "$work/contents" >"$work/contents.diff" ||
  fail "the tarball does not hold exactly the tracked files: $(head -n 20 "$work/contents.diff")"
bash "$src/scripts/release.sh" --output "$work/again" >/dev/null 2>&1 &&
  cmp -s "$work/out/$name.tar.gz" "$work/again/$name.tar.gz" ||
  fail "making the tarball again gives other bytes"

# Unpacked elsewhere, it configures, builds with warnings as errors, and
# passes the checks of its documentation, translations and install step and
# one command-line suite.
# The suites run some cases as an unprivileged user, who must reach the build.
chmod 755 "$work"
mkdir "$work/unpacked"
tar -xzf "$work/out/$name.tar.gz" -C "$work/unpacked"
tree=$work/unpacked/$name
jobs=${MELVANE_PACKAGE_JOBS:-8}
{ cmake -S "$tree" -B "$tree/build" -G Ninja -DMELVANE_WERROR=ON -DMELVANE_BENCH=OFF &&
  ninja -C "$tree/build" -j "$jobs"; } >"$work/build.log" 2>&1 || {
  fail "the unpacked tarball does not build: $(tail -n 30 "$work/build.log")"
  finish
}
line=$(LC_ALL=C "$tree/build/bin/install" --version | head -n 1)
[[ $line == "install ("*") $version" ]] || fail "the tarball's install --version says '$line'"
ctest --test-dir "$tree/build" -j "$jobs" --no-tests=error --output-on-failure \
  -R '^(package\.(man_pages|translations_template|translations_complete|install_prefix|release)$|DirsCli\.)' \
  >"$work/ctest.log" 2>&1 || fail "the unpacked tarball fails its tests: $(tail -n 40 "$work/ctest.log")"
grep -qE 'package\.release .*Skipped' "$work/ctest.log" ||
  fail "the release test does not skip in the unpacked tarball: $(grep 'package\.release' "$work/ctest.log")"
finish
