#!/usr/bin/env bash
# Makes the release tarball of a commit from the committed tree alone:
#   scripts/release.sh [--output DIR] [REVISION]
# writes DIR/melvane-VERSION.tar.gz (default DIR: the current directory,
# REVISION: HEAD) and DIR/melvane-VERSION.tar.gz.sha256, the tarball's
# SHA-256 sum in the format sha256sum -c reads. VERSION is the one set by
# project(melvane VERSION ...) in the top-level CMakeLists.txt of that commit;
# the top entries of NEWS and debian/changelog must name the same version.
# The tarball holds exactly the files git tracks, under melvane-VERSION/,
# with the commit's time on every member, so that making it again from the
# same commit gives the same bytes.
set -euo pipefail

usage() {
  echo "usage: $0 [--output DIR] [REVISION]" >&2
  exit 2
}
out=.
rev=HEAD
while (($# > 0)); do
  case $1 in
    --output) (($# >= 2)) || usage; out=$2; shift 2 ;;
    --output=*) out=${1#--output=}; shift ;;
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
[[ -n $version ]] || {
  echo "$0: no project(melvane VERSION ...) in CMakeLists.txt of $rev" >&2
  exit 1
}
status=0
if [[ $news != "$version" ]]; then
  echo "$0: the top entry of NEWS is for version '$news', not $version" >&2
  status=1
fi
if [[ $changelog != "$version" ]]; then
  echo "$0: the top entry of debian/changelog is for version '$changelog', not $version" >&2
  status=1
fi
((status == 0)) || exit 1
if [[ $(git -C "$here" rev-parse "$rev^{commit}") == $(git -C "$here" rev-parse HEAD) &&
  -n $(git -C "$here" status --porcelain --untracked-files=no) ]]; then
  echo "note: uncommitted changes are not in the tarball" >&2
fi

name=melvane-$version
mkdir -p "$out"
out=$(cd "$out" && pwd)
git -C "$here" archive --format=tar --prefix="$name/" "$rev" | gzip -9 -n >"$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "$out/$name.tar.gz"
echo "$out/$name.tar.gz.sha256: $(cut -d' ' -f1 "$out/$name.tar.gz.sha256")"
