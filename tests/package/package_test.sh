# Builds the Debian packages as a packager would, with dpkg-buildpackage from
# the source package of the committed tree (the release tarball as the orig
# tarball), and checks them as a Debian user would meet them: lintian finds
# nothing, the programs are stripped and hardened, the debugging information
# is in the -dbgsym package, the package depends on what the programs link
# (the distribution's shared C++ runtime and libacl; with the build profile
# pkg.melvane.static-runtime only the C library, and Static-Built-Using names
# the archives linked in), no file of another package is touched. Then, in a
# private mount namespace where the package's files lie over /usr and its
# triggers write to scratch (package_installed.sh), man, apropos, info, the
# translations and the commands on PATH must reach it (the ways the README
# gives) and the command-line suites pass against the installed programs.
# Nothing is installed on the machine.
source "$(dirname "$0")/common.sh"
require_package_tools
require_git_checkout
for tool in lintian man apropos info make autoconf readelf localedef unshare mandb update-info-dir; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/dev.sh installs it)"
done
((failures == 0)) || finish

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/build" "$work/static"
# The shared build from the source package; the static one from a clone.
{ source_package "$work/build" && build_package "$work/build/melvane" full; } || {
  fail "dpkg-buildpackage failed"
  finish
}
clone_committed "$work/static/melvane" &&
  build_package "$work/static/melvane" binary pkg.melvane.static-runtime ||
  fail "dpkg-buildpackage with the profile pkg.melvane.static-runtime failed"
version=$(dpkg-parsechangelog -l "$work/build/melvane/debian/changelog" -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
[[ $upstream == "${MELVANE_PROJECT_VERSION:?}" && $version == "$upstream"-* ]] ||
  fail "debian/changelog has version $version, the project ${MELVANE_PROJECT_VERSION}"
deb=$work/build/melvane_${version}_$arch.deb
dbgsym=$work/build/melvane-dbgsym_${version}_$arch.deb
static_deb=$work/static/melvane_${version}_$arch.deb
for file in "$deb" "$dbgsym" "$static_deb" "$work/build/melvane_$version.dsc"; do
  [[ -f $file ]] || fail "no ${file##*/} was built"
done
((failures == 0)) || finish

# lintian at every level, pedantic and informational included, on the source
# package, both binary packages and the upload's files, of either build. An
# override must say why, in a comment right above it.
for changes in "$work/build/melvane_${version}_$arch.changes" "$work/static/melvane_${version}_$arch.changes"; do
  tags=$(lintian --pedantic --display-info "$changes" 2>&1 | grep -E '^[EWIPX]: ')
  [[ -z $tags ]] || fail "lintian ${changes##*/}: $tags"
done
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$static_deb" "$work/static/root"
programs=$root/usr/lib/melvane/bin
for overrides in "$root"/usr/share/lintian/overrides/* "$work"/static/root/usr/share/lintian/overrides/*; do
  [[ -f $overrides ]] || continue
  awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next }
       { if (!reason) print; reason = 0 }' "$overrides" | grep -q . &&
    fail "lintian overrides without a reason in ${overrides##*/}: $(cat "$overrides")"
done

# The static build names the archives linked into the programs, with the
# versions they were built from: the C++ runtime and, in install, libacl's
# archive. The shared build and the -dbgsym packages name none.
static=$(dpkg-deb -f "$static_deb" Static-Built-Using)
for archive in "$(g++ -print-file-name=libstdc++.a)" "$(g++ -print-file-name=libgcc.a)" \
  "$(find /usr/lib -name libacl.a -print -quit)"; do
  owner=$(dpkg -S "$archive" 2>/dev/null | cut -d: -f1)
  [[ -n $owner ]] || {
    fail "no package owns $archive"
    continue
  }
  source=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
  [[ ", $static, " == *", $source, "* ]] ||
    fail "Static-Built-Using '$static' does not name $source (for $archive)"
done
for file in "$deb" "$dbgsym" "$work/static/melvane-dbgsym_${version}_$arch.deb"; do
  [[ -z $(dpkg-deb -f "$file" Static-Built-Using) ]] || fail "${file##*/} names static archives"
done
[[ $(dpkg-deb -f "$deb" Multi-Arch) == foreign ]] || fail "the package is not Multi-Arch: foreign"

# Stripped, hardened, and linked with what the Depends field names: the
# shared build with the distribution's libraries, the static one with the C
# library (and nothing of the C++ runtime).
# check_programs DIR DEB ALLOWED: the programs in DIR of the package DEB,
# which may link the libraries ALLOWED (a pattern).
check_programs() {
  local dir=$1 file=$2 allowed=$3 program dynamic symbols needed needed_all="" library
  for program in test install; do
    file=$dir/$program
    readelf -SW "$file" | grep -qE ' \.(symtab|comment) ' && fail "$program is not stripped"
    dynamic=$(readelf -dW "$file")
    [[ $dynamic == *"Flags: NOW PIE"* ]] || fail "$program is not a PIE bound at start-up"
    readelf -lW "$file" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
    symbols=$(readelf --dyn-syms -W "$file")
    [[ $symbols == *__stack_chk_fail* ]] || fail "$program has no stack protector"
    grep -qE '__[a-z]+_chk' <<<"${symbols//__stack_chk_fail/}" || fail "$program has no checked calls"
    needed=$(sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' <<<"$dynamic")
    for library in $needed; do
      [[ $library =~ ^($allowed)$ ]] || fail "$program of ${2##*/} needs $library"
    done
    needed_all+=" $needed"
  done
  local entries entry names="" name
  IFS=',' read -ra entries <<<"$(dpkg-deb -f "$2" Depends)"
  for entry in "${entries[@]}"; do
    names+=" $(sed -E 's/^ *([^ (|]+).*/\1/' <<<"$entry")"
  done
  # Each library linked, by the package that provides it.
  declare -A provider=([libc.so.6]=libc6 [libacl.so.1]=libacl1 [libstdc++.so.6]=libstdc++6
    [libgcc_s.so.1]=libgcc-s1 [libm.so.6]=libc6)
  for library in $needed_all; do
    [[ " $names " == *" ${provider[$library]:-?} "* ]] ||
      fail "${2##*/} links $library but does not depend on ${provider[$library]:-its package}"
  done
  for name in $names; do
    local used=0
    for library in $needed_all; do
      [[ ${provider[$library]:-} == "$name" ]] && used=1
    done
    ((used)) || fail "${2##*/} depends on $name, which the programs do not link"
  done
}
check_programs "$programs" "$deb" 'libc\.so\.6|libm\.so\.6|libacl\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1'
readelf -dW "$programs/install" | grep -qF '[libstdc++.so.6]' ||
  fail "the package's install does not use the shared C++ runtime"
check_programs "$work/static/root/usr/lib/melvane/bin" "$static_deb" 'libc\.so\.6'
# The debugging information of each program is in the -dbgsym package,
# where debuggers look it up by the program's build ID.
dpkg-deb -x "$dbgsym" "$work/dbgsym"
for program in test install; do
  id=$(readelf -nW "$programs/$program" | sed -nE 's/.*Build ID: ([0-9a-f]+)$/\1/p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  # (readelf complains on stderr that a debug file's interpreter section is empty.)
  [[ -n $id && -f $debug ]] && readelf -SW "$debug" 2>&1 | grep -q ' \.debug_info ' ||
    fail "the -dbgsym package has no debugging information for $program (build ID '$id')"
done

# The Debian documentation files, and a changelog of the package's version.
[[ -f $root/usr/share/doc/melvane/copyright ]] || fail "no copyright file"
gzip -dc "$root/usr/share/doc/melvane/changelog.Debian.gz" >"$work/changelog" 2>/dev/null ||
  gzip -dc "$root/usr/share/doc/melvane/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null)
[[ $changelog_version == "$version" ]] ||
  fail "changelog version '$changelog_version' is not the package version $version"

# No path of the package may belong to another package (melvane itself may
# be installed here).
paths=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||')
while read -r path; do
  [[ -z $path || -d $path && ! -L $path ]] && continue
  owner=$(dpkg -S "$path" 2>/dev/null | grep -v '^melvane: ') && fail "$path is already owned: $owner"
done <<<"$paths"
for path in /usr/lib/melvane/bin/install /usr/bin/melvane-install /usr/bin/melvane-test \
  /usr/share/man/man1/melvane-install.1.gz /usr/share/man/man1/melvane-test.1.gz \
  /usr/share/info/melvane.info.gz /usr/share/bash-completion/completions/melvane-install \
  $(for po in "$src"/po/*.po; do
    lang=${po##*/}
    echo "/usr/share/locale/${lang%.po}/LC_MESSAGES/melvane.mo"
  done); do
  grep -qxF "$path" <<<"$paths" || fail "$path is not in the package"
done
# Whatever the install rules install is in the package too (documentation
# files compressed, as dh_compress does), but the licence, which is in the
# copyright file.
DESTDIR=$work/stage cmake --install "$bin" --prefix /usr >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
while IFS= read -r path; do
  grep -qxF "$path" <<<"$paths" && continue
  [[ $path == /usr/share/doc/* ]] && grep -qxF "$path.gz" <<<"$paths" && continue
  [[ $path == /usr/share/doc/melvane/LICENSE ]] && continue
  fail "cmake --install installs $path, the package does not hold it"
done < <(cd "$work/stage" && find . ! -type d | sed 's|^\.||')

# The unpacked programs work and carry the package's version.
"$programs/test" -d / -a 3 -gt 2 || fail "unpacked test: -d / -a 3 -gt 2 is not true"
"$programs/test" 1 -eq 2 && fail "unpacked test: 1 -eq 2 is true"
printf 'data\n' >"$work/source"
"$programs/install" -m 644 "$work/source" "$work/copy" || fail "unpacked install failed"
[[ "$(cat "$work/copy" 2>/dev/null)" == data && "$(stat -c %a "$work/copy")" == 644 ]] ||
  fail "unpacked install made the wrong file"
line=$("$programs/install" --version | head -n 1)
[[ $line == "install (Oskel melvane) $upstream" ]] ||
  fail "version line '$line' does not match the package version"
((failures == 0)) || finish

# No maintainer scripts: installing the package changes nothing but its own
# files and what the triggers of install-info and man-db keep up to date.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums')
[[ -z $scripts ]] || fail "the package has maintainer scripts: $scripts"

# As installed, in a namespace of its own: nothing of it reaches the machine.
unshare --mount --propagation private bash "$(dirname "$0")/package_installed.sh" "$root" "$work/ns"
case $? in
  0) ;;
  77) ((failures == 0)) && skip "the installed package cannot be checked here (see above)" ;;
  *) fail "the installed package fails its checks" ;;
esac
finish
