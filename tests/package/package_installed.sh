# The installed package, checked as a user meets it, inside a private mount
# namespace (package_test.sh starts this with unshare): the unpacked package
# ROOT is laid over /usr, and what its triggers write (the info directory,
# the manual page index) goes to SCRATCH, so nothing reaches the machine.
#   package_installed.sh ROOT SCRATCH
source "$(dirname "$0")/common.sh"
root=${1:?} scratch=${2:?}
work=$scratch/work
mkdir -p "$work"
# overlay DIR LOWER...: DIR shows the LOWER directories over its own
# contents, with every write going to scratch.
overlay() {
  local dir=$1 name=${1//\//_}
  shift
  mkdir -p "$scratch/upper/$name" "$scratch/overlay-work/$name"
  local lower
  lower=$(IFS=:; echo "$*")
  mount -t overlay "melvane$name" \
    -o "lowerdir=$lower${lower:+:}$dir,upperdir=$scratch/upper/$name,workdir=$scratch/overlay-work/$name" \
    "$dir"
}
{ overlay /usr "$root/usr" && overlay /var/cache/man; } ||
  skip "no overlay file system here (needs root and the overlay module)"
[[ -x /usr/lib/melvane/bin/install ]] || fail "the package's files are not over /usr"
# What dpkg's triggers run when the package is installed: install-info's
# and man-db's.
update-info-dir >/dev/null 2>&1 || fail "update-info-dir failed"
mandb -pq >/dev/null 2>&1 || fail "mandb failed"
# Their writes went to scratch (update-info-dir writes the whole directory
# anew).
[[ -f $scratch/upper/_usr/share/info/dir ]] || fail "the info directory was not written to scratch"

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

finish
