# Sourced by the page's build and test scripts: the page's tools run on Node.js 18.19 or later,
# the version of Debian 12's own nodejs package (ui/package.json says the same in "engines", and
# the build checks every locked package against it). An older Node.js is named clearly here
# rather than failing somewhere inside the build.
node_version=$(node --version 2>/dev/null || true)
node_version=${node_version#v}
node_major=${node_version%%.*}
node_minor=${node_version#*.}
node_minor=${node_minor%%.*}
if [ -z "$node_version" ] || [ "$node_major" -lt 18 ] || { [ "$node_major" -eq 18 ] && [ "$node_minor" -lt 19 ]; }; then
  echo "the window page needs Node.js 18.19 or later; this machine has ${node_version:-none}" >&2
  exit 1
fi
