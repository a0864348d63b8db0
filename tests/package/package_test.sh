# Builds the Debian package, unpacks it into a scratch root, checks that it
# shares no file with the system's packages and depends only on the C
# library, the C++ runtime and libacl, and runs the installed programs.
source "$(dirname "$0")/common.sh"
((EUID == 0)) || skip "needs root (dpkg database and package build)"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$bin" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
  finish
}
deb=$(ls "$work"/out/*.deb | head -n 1)
[[ -f $deb ]] || fail "no package was built"

depends=$(dpkg-deb -f "$deb" Depends)
IFS=',' read -ra entries <<<"$depends"
for entry in "${entries[@]}"; do
  name=$(sed -E 's/^ *([^ (|]+).*/\1/' <<<"$entry")
  case $name in
    libc6 | libacl1 | libstdc++6 | libgcc-s1) ;;
    *) fail "unexpected run-time dependency: $entry" ;;
  esac
done

# No path of the package may belong to any installed package.
while read -r path; do
  path=${path#.}
  [[ -z $path || -d $path && ! -L $path ]] && continue
  owner=$(dpkg -S "$path" 2>/dev/null) && fail "$path is already owned: $owner"
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|/$||')
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -qx './usr/lib/melvane/bin/install' ||
  fail "install is not in /usr/lib/melvane/bin"

# cmake --install honours the prefix and DESTDIR.
DESTDIR=$work/stage cmake --install "$bin" --prefix /opt/melvane >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
for path in lib/melvane/bin/test lib/melvane/bin/install share/melvane/man/man1/test.1 \
  share/melvane/man/man1/install.1 share/bash-completion/completions/install; do
  [[ -e $work/stage/opt/melvane/$path ]] || fail "cmake --install did not place $path"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
programs=$root/usr/lib/melvane/bin
"$programs/test" -d / -a 3 -gt 2 || fail "installed test: -d / -a 3 -gt 2 is not true"
"$programs/test" 1 -eq 2 && fail "installed test: 1 -eq 2 is true"
printf 'data\n' >"$work/source"
"$programs/install" -m 644 "$work/source" "$work/copy" || fail "installed install failed"
[[ "$(cat "$work/copy" 2>/dev/null)" == data ]] || fail "installed file has the wrong contents"
[[ "$(stat -c %a "$work/copy" 2>/dev/null)" == 644 ]] || fail "installed file has the wrong mode"
version=$("$programs/install" --version | head -n 1)
[[ $version == "install (Oskel melvane) $(dpkg-deb -f "$deb" Version)" ]] ||
  fail "version line '$version' does not match the package version"
[[ -f $root/usr/share/melvane/man/man1/install.1 ]] || fail "install.1 is not installed"
[[ -f $root/usr/share/bash-completion/completions/install ]] || fail "completion is not installed"
finish
