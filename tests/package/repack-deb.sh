#!/usr/bin/env bash
# Makes a deb for the update test out of the built one: the same package with another copy of the
# program in /usr/bin and another version in its control file.
#
#   tests/package/repack-deb.sh <built deb> <program> <version> <new deb>
#
# The program is stripped of its debug sections, as CPack strips the package's own, and gets its
# package kind through the packaging step's own script (cmake/WritePackageKind.cmake).
set -euo pipefail

deb=${1:?built deb}
program=${2:?program}
version=${3:?version}
out=${4:?new deb}
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/dira-repack.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb --raw-extract "$deb" "$work/root"
objcopy --strip-debug "$program" "$work/root/usr/bin/tillerform-dira"
cmake -DPROGRAM="$work/root/usr/bin/tillerform-dira" -DKIND=deb -DOBJCOPY=objcopy \
  -P "$source/cmake/WritePackageKind.cmake"
sed -i "s/^Version: .*/Version: $version/" "$work/root/DEBIAN/control"
(cd "$work/root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$work/root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip -z1 --build "$work/root" "$out" >/dev/null
