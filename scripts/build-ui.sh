#!/usr/bin/env bash
# Builds the window page into ui/dist, which the program embeds. The npm packages are installed
# from the lock file first when they are missing or older than it.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/node-check.sh"
cd "$(dirname "${BASH_SOURCE[0]}")/../ui"

# npm writes node_modules/.package-lock.json on every install, so it dates the installed tree.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
  touch node_modules/.package-lock.json
fi

npm run build
