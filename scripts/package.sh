#!/usr/bin/env bash
# Builds the deb and the rpm of Tillerform Dira from a build folder and checks them:
#
#   scripts/package.sh <build folder> <output folder>
#
# CPack installs the built program into a staging folder per package, writes the package's kind
# into its copy of the program (cmake/PackageKind.cmake) and packs it. The packages go into the
# output folder; then lintian must report no error on the deb, and desktop-file-validate must
# pass the launcher entry that each package ships.
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/.work"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$work" >"$work.log" 2>&1 || {
  cat "$work.log" >&2
  exit 1
}
rm -f "$work.log" "$out"/*.deb "$out"/*.rpm
mv "$work"/*.deb "$work"/*.rpm "$out"/
deb=$(ls "$out"/*.deb)
rpm=$(ls "$out"/*.rpm)

# lintian warns about running as root (CI does); only errors fail the packages.
if ! lintian --fail-on error "$deb" >"$out/lintian.txt" 2>&1; then
  echo "package: lintian reports errors on $deb:" >&2
  grep -v '^running with root' "$out/lintian.txt" >&2
  exit 1
fi

mkdir -p "$work/deb" "$work/rpm"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
for entry in "$work"/deb/usr/share/applications/*.desktop "$work"/rpm/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry"
done

echo "package: $deb"
echo "package: $rpm"
