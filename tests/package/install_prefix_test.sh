# cmake --install puts every file under the prefix it is given, the message
# catalogues included, and writes nothing outside it: run without DESTDIR
# under strace, every file system change it or its children make must be
# under the prefix (or the build tree's own record of what it installed).
# With DESTDIR, everything lands under DESTDIR/prefix.
source "$(dirname "$0")/common.sh"
configured=${MELVANE_INSTALL_PREFIX:?}
localedir=${MELVANE_LOCALEDIR:?}
[[ $localedir == "$configured"/* ]] ||
  skip "the catalogue directory $localedir is set outside the install prefix $configured"
command -v strace >/dev/null || {
  fail "strace is not installed (scripts/dev.sh installs it)"
  finish
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# What an installation must hold, relative to the prefix.
expected=(lib/melvane/bin/test lib/melvane/bin/install bin/melvane-test bin/melvane-install
  share/man/man1/melvane-test.1.gz share/man/man1/melvane-install.1.gz share/info/melvane.info.gz
  share/bash-completion/completions/melvane-install share/doc/melvane/README.md
  share/doc/melvane/LICENSE)
for po in "$src"/po/*.po; do
  lang=${po##*/}
  expected+=("${localedir#"$configured"/}/${lang%.po}/LC_MESSAGES/melvane.mo")
done

mkdir "$work/cwd"
(cd "$work/cwd" && strace -f -qq -z -y -o "$work/trace" \
  -e trace=open,openat,openat2,creat,mkdir,mkdirat,rmdir,unlink,unlinkat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,chmod,fchmodat,chown,lchown,fchownat,utime,utimes,utimensat,futimesat,truncate,mknod,mknodat,setxattr,lsetxattr,removexattr,lremovexattr \
  cmake --install "$bin" --prefix "$prefix" --strip) >"$work/install.log" 2>&1 ||
  fail "cmake --install --prefix failed: $(cat "$work/install.log")"

# written_paths: the paths that the traced calls changed, one per line.
# Opens count when they may write; a link's target text is no path written.
written_paths() {
  local line call args path
  while IFS= read -r line; do
    [[ $line =~ ^[0-9]+\ +([a-z0-9_]+)\((.*)\)\ +=\ [0-9] ]] || continue
    call=${BASH_REMATCH[1]} args=${BASH_REMATCH[2]}
    case $call in
      open | openat | openat2 | creat)
        [[ $call == creat || $args =~ O_WRONLY|O_RDWR|O_CREAT|O_TRUNC ]] || continue
        ;;
      symlink) args=${args#*\", } ;;
      symlinkat) args=${args#*\", } ;;
    esac
    # Each "name", with the directory of the descriptor it is relative to
    # (shown by strace -y as 3</dir>) or the working directory.
    while [[ $args =~ (([0-9]+)\<([^>]*)\>,\ |AT_FDCWD,\ )?\"([^\"]*)\"(.*) ]]; do
      path=${BASH_REMATCH[4]}
      args=${BASH_REMATCH[5]}
      if [[ $path != /* ]]; then
        if [[ -n ${BASH_REMATCH[3]} ]]; then
          path=${BASH_REMATCH[3]}/$path
        else
          path=$work/cwd/$path
        fi
      fi
      echo "$path"
    done
  done <"$work/trace"
}
written=$(written_paths | sort -u | xargs -r -d '\n' realpath -m -s --)
outside=$(while IFS= read -r path; do
  [[ -z $path || $path == "$prefix" || $path == "$prefix"/* || $path == "$bin"/* ]] || echo "$path"
done <<<"$written")
[[ -z $outside ]] || fail "cmake --install --prefix $prefix wrote outside the prefix:"$'\n'"$outside"
grep -qF "$prefix/lib/melvane/bin/install" <<<"$written" ||
  fail "the trace shows no program written under the prefix"
for path in "${expected[@]}"; do
  [[ -e $prefix/$path ]] || fail "cmake --install --prefix did not place $path"
done
# The programs read their catalogues from the directory the install step
# put them in, relative to the prefix configured.
grep -qxF "$localedir" <(strings "$prefix/lib/melvane/bin/install") ||
  fail "install does not read its catalogues from $localedir"

# With DESTDIR every file goes below DESTDIR/prefix.
DESTDIR=$work/stage cmake --install "$bin" --prefix /opt/melvane >"$work/install.log" 2>&1 ||
  fail "cmake --install with DESTDIR failed: $(cat "$work/install.log")"
for path in "${expected[@]}"; do
  [[ -e $work/stage/opt/melvane/$path ]] || fail "cmake --install with DESTDIR did not place $path"
done
stray=$(find "$work/stage" -mindepth 1 -not -path "$work/stage/opt" -not -path "$work/stage/opt/melvane" \
  -not -path "$work/stage/opt/melvane/*")
[[ -z $stray ]] || fail "cmake --install with DESTDIR placed files outside the prefix: $stray"
finish
