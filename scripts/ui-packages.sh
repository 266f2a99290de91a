# Sourced by the page's scripts: installs the page's npm packages from the lock file when they are
# missing or older than it, on a Node.js that can run them.
. "$(dirname "${BASH_SOURCE[0]}")/node-check.sh"
(
  cd "$(dirname "${BASH_SOURCE[0]}")/../ui"
  # npm writes node_modules/.package-lock.json on every install, so it dates the installed tree.
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
    touch node_modules/.package-lock.json
  fi
)
