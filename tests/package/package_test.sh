# Builds the Debian package as a packager would, with dpkg-buildpackage from
# a clean clone of the committed tree, and checks it as a Debian user would
# meet it: lintian finds nothing, the programs are stripped and hardened, the
# debugging information is in the -dbgsym package, the package depends only
# on what the programs link and names the archives linked into them, no file
# of another package is touched; then it is installed with dpkg, where man,
# apropos, info, the translations and the commands on PATH must reach it
# (the ways the README gives) and the command-line suites pass against the
# installed programs, and removed again, after which the package database
# and the directories it used are as they were.
source "$(dirname "$0")/common.sh"
require_package_tools
require_git_checkout
for tool in lintian man apropos info make autoconf readelf localedef; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/dev.sh installs it)"
done
((failures == 0)) || finish

work=$(mktemp -d)
installed=0
cleanup() {
  ((installed)) && dpkg -r melvane >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/build"
clone_committed "$work/build/melvane" && build_package "$work/build/melvane" || {
  fail "dpkg-buildpackage failed"
  finish
}
version=$(dpkg-parsechangelog -l "$work/build/melvane/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
[[ $version == "${MELVANE_PROJECT_VERSION:?}" ]] ||
  fail "debian/changelog has version $version, the project ${MELVANE_PROJECT_VERSION}"
deb=$work/build/melvane_${version}_$arch.deb
dbgsym=$work/build/melvane-dbgsym_${version}_$arch.deb
for file in "$deb" "$dbgsym"; do
  [[ -f $file ]] || fail "no ${file##*/} was built"
done
((failures == 0)) || finish

# lintian at every level, pedantic included, on both packages and the
# upload's files. An override must say why, in a comment right above it.
tags=$(lintian --info --pedantic "$work/build/melvane_${version}_$arch.changes" 2>/dev/null |
  grep -E '^[EWIPX]: ')
[[ -z $tags ]] || fail "lintian: $tags"
root=$work/root
dpkg-deb -x "$deb" "$root"
programs=$root/usr/lib/melvane/bin
for overrides in "$root"/usr/share/lintian/overrides/*; do
  [[ -f $overrides ]] || continue
  awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next }
       { if (!reason) print; reason = 0 }' "$overrides" | grep -q . &&
    fail "lintian overrides without a reason in ${overrides##*/}: $(cat "$overrides")"
done

# The archives linked into the programs are named, with the versions they
# were built from: the C++ runtime and, in install, libacl's archive.
static=$(dpkg-deb -f "$deb" Static-Built-Using)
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
[[ -z $(dpkg-deb -f "$dbgsym" Static-Built-Using) ]] || fail "the -dbgsym package names static archives"

# Stripped, hardened, and linked with what the Depends field names.
needed_all=""
for program in test install; do
  file=$programs/$program
  readelf -SW "$file" | grep -qE ' \.(symtab|comment) ' && fail "$program is not stripped"
  dynamic=$(readelf -dW "$file")
  [[ $dynamic == *"Flags: NOW PIE"* ]] || fail "$program is not a PIE bound at start-up"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
  symbols=$(readelf --dyn-syms -W "$file")
  [[ $symbols == *__stack_chk_fail* ]] || fail "$program has no stack protector"
  grep -qE '__[a-z]+_chk' <<<"${symbols//__stack_chk_fail/}" || fail "$program has no checked calls"
  needed=$(sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' <<<"$dynamic")
  for library in $needed; do
    case $library in
      libc.so.6 | libacl.so.1) ;;
      *) fail "$program needs $library" ;;
    esac
  done
  needed_all+=" $needed"
done
# The debugging information of each program is in the -dbgsym package,
# where debuggers look it up by the program's build ID.
dpkg-deb -x "$dbgsym" "$work/dbgsym"
for program in test install; do
  id=$(readelf -nW "$programs/$program" | sed -nE 's/.*Build ID: ([0-9a-f]+)$/\1/p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -n $id && -f $debug ]] && readelf -SW "$debug" | grep -q ' \.debug_info ' ||
    fail "the -dbgsym package has no debugging information for $program (build ID '$id')"
done
IFS=',' read -ra entries <<<"$(dpkg-deb -f "$deb" Depends)"
names=""
for entry in "${entries[@]}"; do
  names+=" $(sed -E 's/^ *([^ (|]+).*/\1/' <<<"$entry")"
done
[[ " $names " == *" libc6 "* ]] || fail "the package does not depend on libc6"
for name in $names; do
  case $name in
    libc6) ;;
    libacl1) [[ $needed_all == *libacl.so.1* ]] || fail "libacl1 is a dependency but not linked" ;;
    *) fail "unexpected run-time dependency: $name" ;;
  esac
done
[[ $needed_all == *libacl.so.1* && " $names " != *" libacl1 "* ]] &&
  fail "install links libacl.so.1 but the package does not depend on libacl1"

# The Debian documentation files, and a changelog of the package's version.
[[ -f $root/usr/share/doc/melvane/copyright ]] || fail "no copyright file"
gzip -dc "$root/usr/share/doc/melvane/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>/dev/null)
[[ $changelog_version == "$version" ]] ||
  fail "changelog version '$changelog_version' is not the package version $version"

# No path of the package may belong to any installed package.
paths=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||')
while read -r path; do
  [[ -z $path || -d $path && ! -L $path ]] && continue
  owner=$(dpkg -S "$path" 2>/dev/null) && fail "$path is already owned: $owner"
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
# files compressed, as dh_compress does).
DESTDIR=$work/stage cmake --install "$bin" --prefix /usr >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
while IFS= read -r path; do
  grep -qxF "$path" <<<"$paths" && continue
  [[ $path == /usr/share/doc/* ]] && grep -qxF "$path.gz" <<<"$paths" && continue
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
[[ $line == "install (Oskel melvane) $version" ]] ||
  fail "version line '$line' does not match the package version"

# Installing for real needs a machine without melvane.
if dpkg-query -W -f='${Status}' melvane 2>/dev/null | grep -q installed; then
  skip "melvane is installed here already: the dpkg checks would change this machine"
fi
# What installing may change and removing must restore: the package
# database, the diversions, and the directories the package puts files in
# with the files that are no package's (the info directory, for instance).
snapshot() {
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort
  dpkg-divert --list | sort
  for dir in /usr/bin /usr/lib/melvane /usr/share/man/man1 /usr/share/info \
    /usr/share/doc/melvane /usr/share/bash-completion/completions; do
    [[ -d $dir ]] && find "$dir" -maxdepth 1 -printf '%p %y %l\n' | sort
  done
  md5sum /usr/share/info/dir 2>/dev/null
}
snapshot >"$work/before"
# Other processes may hold the dpkg lock for a while.
dpkg_retry() {
  local _
  for _ in $(seq 30); do
    dpkg "$@" >"$work/dpkg.log" 2>&1 && return 0
    grep -q 'lock' "$work/dpkg.log" || break
    sleep 2
  done
  cat "$work/dpkg.log" >&2
  return 1
}
installed=1
dpkg_retry -i "$deb" || fail "dpkg -i failed"

for path in $paths; do
  [[ -d $path && ! -L $path ]] && continue
  owner=$(dpkg -S "$path" 2>/dev/null)
  [[ $owner == "melvane: $path" ]] || fail "$path is owned by '$owner', not by melvane alone"
done
[[ -z $(dpkg-divert --list melvane) ]] || fail "melvane diverts files"

# man and apropos find the pages without any MANPATH.
for page in melvane-test melvane-install; do
  where=$(env -u MANPATH man -w "$page" 2>/dev/null)
  [[ $where == "/usr/share/man/man1/$page.1.gz" ]] || fail "man -w $page: '$where'"
  env -u MANPATH apropos "$page" 2>/dev/null | grep -q "^$page (1)" || fail "apropos does not know $page"
done
# The exact command that install --help points to opens the node, and so
# does its twin for test.
pointer=$(LC_ALL=C /usr/bin/melvane-install --help | sed -n "s/^or available locally via: //p")
[[ $pointer == "info '(melvane) install invocation'" ]] || fail "install --help points to '$pointer'"
for node in "install invocation" "test invocation"; do
  env -u INFOPATH info --output=- "(melvane) $node" 2>/dev/null | head -n 1 |
    grep -qF "Node: $node," || fail "info '(melvane) $node' does not open the node"
done
grep -q '(melvane)install invocation' /usr/share/info/dir || fail "the info directory has no entry"

# The README's ways to reach the programs. The shells take the word test as
# their built-in, whatever PATH holds.
[[ "$(PATH=/usr/lib/melvane/bin:$PATH bash -c 'type -t test')" == builtin ]] ||
  fail "bash does not take test as a built-in"
[[ "$(PATH=/usr/lib/melvane/bin:$PATH sh -c 'command -V test')" == *builtin* ]] ||
  fail "sh does not take test as a built-in"
# command finds the built-in too: it names a built-in bare, a program by its path.
[[ "$(PATH=/usr/lib/melvane/bin:$PATH bash -c 'command -v test')" == test ]] ||
  fail "command test does not mean the built-in"
/usr/bin/melvane-test 3 -gt 2 || fail "/usr/bin/melvane-test 3 -gt 2 is not true"
/usr/bin/melvane-test 3 -gt 4 && fail "/usr/bin/melvane-test 3 -gt 4 is true"
bash -c 'melvane-test -d /' || fail "melvane-test is not on PATH"
# env looks test up on PATH: here only melvane's directory is on it.
env PATH=/usr/lib/melvane/bin test 2 -eq 2 || fail "env test does not run melvane's test"
env PATH=/usr/lib/melvane/bin test 2 -eq 3 && fail "env test 2 -eq 3 is true"
# A makefile takes the install program from INSTALL.
mkdir "$work/make"
printf 'data\n' >"$work/make/data"
printf 'INSTALL = false\ninstall:\n\t$(INSTALL) -D -m 640 data $(DEST)/data\n' >"$work/make/Makefile"
make -s -C "$work/make" INSTALL=/usr/bin/melvane-install DEST="$work/make/out" install \
  2>"$work/make.log" && [[ "$(stat -c %a "$work/make/out/data" 2>/dev/null)" == 640 ]] ||
  fail "make INSTALL=/usr/bin/melvane-install: $(cat "$work/make.log")"
# So does a configure script made by autoconf, and the makefile it writes.
mkdir -p "$work/configure/aux"
cd "$work/configure" || fail "no configure directory"
printf 'AC_INIT([demo], [1])\nAC_CONFIG_AUX_DIR([aux])\nAC_PROG_INSTALL\nAC_CONFIG_FILES([Makefile])\nAC_OUTPUT\n' \
  >configure.ac
# configure insists on a fallback script; this one only fails.
printf '#!/bin/sh\nexit 1\n' >aux/install-sh
chmod +x aux/install-sh
printf 'INSTALL = @INSTALL@\nINSTALL_DATA = @INSTALL_DATA@\ninstall:\n\t$(INSTALL_DATA) -D data $(DEST)/data\n' \
  >Makefile.in
printf 'data\n' >data
{ autoconf && ./configure INSTALL=/usr/bin/melvane-install && make DEST="$PWD/out" install; } \
  >"$work/configure.log" 2>&1 && grep -qx 'INSTALL = /usr/bin/melvane-install' Makefile &&
  [[ "$(stat -c %a out/data 2>/dev/null)" == 644 ]] ||
  fail "./configure INSTALL=/usr/bin/melvane-install: $(tail -n 5 "$work/configure.log")"
cd "$work" || fail "no work directory"
# bash-completion finds the completion for the command by its name.
bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion melvane-install && complete -p melvane-install' 2>/dev/null |
  grep -q _melvane_install || fail "bash-completion does not load the completion of melvane-install"

# The installed programs read the package's catalogues: install --help speaks
# German in a German locale, in the words of the installed catalogue.
if [[ -f $src/po/de.po && -d /usr/share/i18n/locales ]]; then
  mkdir -p "$work/locales"
  localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >"$work/localedef.log" 2>&1 ||
    fail "localedef de_DE.UTF-8: $(cat "$work/localedef.log")"
  english=$'      --help        display this help and exit\n'
  german=$(env -i LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 gettext -d melvane -- "$english")
  [[ -n $german && $german != "${english%$'\n'}" ]] ||
    fail "the installed German catalogue does not translate the --help line"
  env -i LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 /usr/bin/melvane-install --help |
    grep -qxF -- "$german" || fail "melvane-install --help does not speak German in de_DE.UTF-8"
fi

# The command-line suites pass against the installed programs.
IFS=: read -ra suites <<<"${MELVANE_CLI_SUITES:?}"
MELVANE_INSTALLED_BINDIR=/usr/lib/melvane/bin bash "$(dirname "$0")/installcheck.sh" "${suites[@]}" ||
  fail "the command-line suites fail against the installed programs"

dpkg_retry -r melvane || fail "dpkg -r failed"
installed=0
snapshot >"$work/after"
diff "$work/before" "$work/after" >"$work/diff" || fail "dpkg -r left changes: $(cat "$work/diff")"
finish
