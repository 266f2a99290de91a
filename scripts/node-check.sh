# Sourced by the page's build and test scripts: the page's tools (Vite 7, Vitest 4) need Node.js
# 20.19 or later. Debian 12's own nodejs package is 18, so an older Node.js is named clearly here
# rather than failing somewhere inside the build.
node_version=$(node --version 2>/dev/null || true)
node_version=${node_version#v}
node_major=${node_version%%.*}
node_minor=${node_version#*.}
node_minor=${node_minor%%.*}
if [ -z "$node_version" ] || [ "$node_major" -lt 20 ] || { [ "$node_major" -eq 20 ] && [ "$node_minor" -lt 19 ]; }; then
  echo "the window page needs Node.js 20.19 or later; this machine has ${node_version:-none}" >&2
  exit 1
fi
