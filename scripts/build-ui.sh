#!/usr/bin/env bash
# Builds the window page into ui/dist, which the program embeds. The npm packages are installed
# from the lock file first when they are missing or older than it.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/ui-packages.sh"
cd "$(dirname "${BASH_SOURCE[0]}")/../ui"

# Every locked tool must run on Debian 12's Node.js, also where a newer one builds the page.
node scripts/check-engines.mjs

# `make test` sets DIRA_UI_BUILT=1 for the page's tests: the build just before made the page
# already, and only the packages above may need installing.
if [ "${DIRA_UI_BUILT:-}" = 1 ] && [ -f dist/index.html ]; then exit 0; fi
npm run build
