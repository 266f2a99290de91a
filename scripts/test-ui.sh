#!/usr/bin/env bash
# Runs the window page's tests: its logic under Vitest, then the built page in headless
# chromium (Debian's, from PATH) through playwright-core. Builds the page first.
set -euo pipefail

here="$(dirname "${BASH_SOURCE[0]}")"
bash "$here/build-ui.sh"

cd "$here/../ui"
npm test
npm run test:page
