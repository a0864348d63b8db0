#!/usr/bin/env bash
# Builds the Debian package as a distribution's build machine does: in a
# fresh chroot that holds only the essential packages, build-essential and
# the package's Build-Depends, as an unprivileged user, with the test suite
# on. Needs root and mmdebstrap (scripts/dev.sh installs it); the chroot is
# made with the machine's own package sources and removed afterwards.
#   scripts/chroot-build.sh [--jobs N] [--keep DIR]
# --keep copies the built files and the build log into DIR. Prints the time
# the whole run took.
set -euo pipefail

usage() {
  echo "usage: $0 [--jobs N] [--keep DIR]" >&2
  exit 2
}
jobs=$(nproc)
keep=
while (($# > 0)); do
  case $1 in
    --jobs) (($# >= 2)) || usage; jobs=$2; shift 2 ;;
    --keep) (($# >= 2)) || usage; keep=$2; shift 2 ;;
    *) usage ;;
  esac
done
((EUID == 0)) || { echo "$0: needs root (mmdebstrap makes the chroot as root)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "$0: mmdebstrap is not installed" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
started=$(date +%s)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# The source package of the committed tree: the release tarball as the orig
# tarball, and debian/ of the same commit.
git clone --quiet --shared "$here" "$work/clone"
bash "$here/scripts/release.sh" --output "$work/release" >/dev/null
tarball=$(ls "$work"/release/melvane-*.tar.gz)
version=$(dpkg-parsechangelog -l "$work/clone/debian/changelog" -S Version)
upstream=${version%-*}
mkdir "$work/source"
cp "$tarball" "$work/source/melvane_$upstream.orig.tar.gz"
mv "$work/clone" "$work/source/melvane-$upstream"
(cd "$work/source" && dpkg-source -b "melvane-$upstream" >/dev/null)
rm -rf "$work/source/melvane-$upstream"

# The package sources of this machine, for the chroot's release.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mkdir "$work/out"
user_id=4242
status=0
mmdebstrap --variant=buildd --mode=root --quiet \
  --customize-hook='mkdir "$1/build"' \
  --customize-hook="copy-in $work/source /build" \
  --customize-hook='echo "builder:x:'$user_id':'$user_id'::/build:/bin/sh" >>"$1/etc/passwd"' \
  --customize-hook='echo "builder:x:'$user_id':" >>"$1/etc/group"' \
  --customize-hook='chroot "$1" sh -c "cd /build/source && dpkg-source -x melvane_*.dsc melvane"' \
  --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q /build/source/melvane >"$1/build/build-dep.log" 2>&1' \
  --customize-hook='chroot "$1" chown -R builder:builder /build' \
  --customize-hook='chroot "$1" setpriv --reuid builder --regid builder --clear-groups env -i HOME=/build PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=parallel='"$jobs"' sh -c "cd /build/source/melvane && dpkg-buildpackage -us -uc -b" >"$1/build/build.log" 2>&1 || { echo failed >"$1/build/failed"; true; }' \
  --customize-hook="sync-out /build $work/out" \
  "$suite" /dev/null "${sources[@]}" || status=$?

if ((status != 0)); then
  echo "$0: mmdebstrap failed (status $status)" >&2
elif [[ -f $work/out/failed ]]; then
  tail -n 60 "$work/out/build.log" >&2
  echo "$0: the package does not build in the chroot" >&2
  status=1
fi
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  cp "$work"/out/*.log "$work"/out/source/*.deb "$work"/out/source/*.buildinfo "$keep"/ 2>/dev/null || true
fi
grep -E 'tests passed|tests failed' "$work/out/build.log" 2>/dev/null || true
echo "chroot build: $( ((status == 0)) && echo passed || echo FAILED) in $(($(date +%s) - started)) s"
exit "$status"
