#!/usr/bin/env bash
# Makes the release tarball of a commit from the committed tree alone:
#   scripts/release.sh [--output DIR] [--sign KEY] [REVISION]
# writes DIR/melvane-VERSION.tar.gz (default DIR: the current directory,
# REVISION: HEAD) and DIR/melvane-VERSION.tar.gz.sha256, the tarball's
# SHA-256 sum in the format sha256sum -c reads; with --sign, also
# DIR/melvane-VERSION.tar.gz.asc, a detached signature made by gpg with KEY.
# VERSION is the one set by project(melvane VERSION ...) in the top-level
# CMakeLists.txt of that commit; the top entry of NEWS must name it, and the
# top entry of debian/changelog must name it as its upstream version and
# be released (not UNRELEASED). A REVISION that is a tag must be vVERSION,
# and the working tree must have no uncommitted changes.
# The tarball holds exactly the files git tracks, under melvane-VERSION/,
# with the commit's time on every member and modes 0644 and 0755, so that
# making it again from the same commit gives the same bytes.
set -euo pipefail

usage() {
  echo "usage: $0 [--output DIR] [--sign KEY] [REVISION]" >&2
  exit 2
}
out=.
rev=HEAD
key=
while (($# > 0)); do
  case $1 in
    --output) (($# >= 2)) || usage; out=$2; shift 2 ;;
    --output=*) out=${1#--output=}; shift ;;
    --sign) (($# >= 2)) || usage; key=$2; shift 2 ;;
    --sign=*) key=${1#--sign=}; shift ;;
    -*) usage ;;
    *) rev=$1; shift ;;
  esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
git -C "$here" rev-parse --verify -q "$rev^{commit}" >/dev/null || {
  echo "$0: $rev is no commit of $here" >&2
  exit 1
}

committed() {
  git -C "$here" show "$rev:$1"
}
version=$(committed CMakeLists.txt | sed -nE 's/^project\(melvane VERSION ([^ )]+).*/\1/p')
news=$(committed NEWS | sed -nE 's/^Version ([^ ]+) .*/\1/p' | head -n 1)
changelog=$(committed debian/changelog | sed -nE '1s/^melvane \(([^)]+)\).*/\1/p')
distribution=$(committed debian/changelog | sed -nE '1s/^melvane \([^)]+\) ([^;]+);.*/\1/p')
# The upstream part of the package version: no epoch, no Debian revision.
upstream=${changelog#*:}
upstream=${upstream%-*}
[[ -n $version ]] || {
  echo "$0: no project(melvane VERSION ...) in CMakeLists.txt of $rev" >&2
  exit 1
}
status=0
if [[ $news != "$version" ]]; then
  echo "$0: the top entry of NEWS is for version '$news', not $version" >&2
  status=1
fi
if [[ $upstream != "$version" ]]; then
  echo "$0: the top entry of debian/changelog is for version '$changelog', not $version" >&2
  status=1
fi
if [[ $distribution == UNRELEASED ]]; then
  echo "$0: the top entry of debian/changelog is UNRELEASED (dch -r releases it)" >&2
  status=1
fi
if git -C "$here" rev-parse --verify -q "refs/tags/$rev" >/dev/null && [[ $rev != "v$version" ]]; then
  echo "$0: the tag $rev does not name version $version (v$version)" >&2
  status=1
fi
if [[ -n $(git -C "$here" status --porcelain --untracked-files=no) ]]; then
  echo "$0: $here has uncommitted changes: commit them first" >&2
  status=1
fi
((status == 0)) || exit 1

name=melvane-$version
mkdir -p "$out"
out=$(cd "$out" && pwd)
git -C "$here" -c tar.umask=0022 archive --format=tar --prefix="$name/" "$rev" |
  gzip -9 -n >"$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "$out/$name.tar.gz"
echo "$out/$name.tar.gz.sha256: $(cut -d' ' -f1 "$out/$name.tar.gz.sha256")"
if [[ -n $key ]]; then
  rm -f "$out/$name.tar.gz.asc"
  gpg --batch --yes --local-user "$key" --armor --detach-sign \
    --output "$out/$name.tar.gz.asc" "$out/$name.tar.gz"
  echo "$out/$name.tar.gz.asc: signed by $key"
  echo "verify with: gpg --verify $name.tar.gz.asc $name.tar.gz"
fi
