#!/usr/bin/env bash
# icon.icns and icon.ico, as the build made them, hold the application icon at every size we
# have, read back by the tools of their own formats:
#
#   tests/app/check-icon-files.sh <icon.icns> <icon.ico> <ImageMagick's identify>
set -euo pipefail
icns=${1:?icon.icns}
ico=${2:?icon.ico}
identify=${3:?identify}
expected="32x32 128x128 256x256"

icns_sizes=$(icns2png -l "$icns" | awk '/32-bit icon/ { print $2 }' | sort -n | xargs)
ico_sizes=$("$identify" -format '%wx%h\n' "$ico" | sort -n | xargs)
status=0
for pair in "icon.icns:$icns_sizes" "icon.ico:$ico_sizes"; do
  if [ "${pair#*:}" != "$expected" ]; then
    echo "${pair%%:*} holds the sizes '${pair#*:}', not '$expected'" >&2
    status=1
  fi
done
exit "$status"
