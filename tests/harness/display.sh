#!/usr/bin/env bash
# Runs a test binary with a display and a session bus of its own:
#
#   tests/harness/display.sh [--bus-only] <test binary> [arguments...]
#
# It starts a private Xvfb (a free display number chosen by the server itself, so that tests may
# run side by side), then the binary under dbus-run-session with tests/harness/session-bus.conf,
# in a throwaway home folder. With --bus-only there is no display, only the bus. Listing the tests
# (--gtest_list_tests) needs neither and runs the binary directly.
#
# The web view as root in a container: WebKit's bubblewrap sandbox often cannot set up its
# namespaces there (no user namespaces, or a seccomp profile that forbids them), and then the web
# process does not start. WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set for root only, and only
# here: the tests load nothing but their own pages. The program never sets it.
set -euo pipefail

display=yes
if [ "${1:-}" = --bus-only ]; then
  display=no
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--bus-only] <test binary> [arguments...]" >&2
  exit 2
fi
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

harness=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dira-display.XXXXXX")
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=scratch-home.sh
. "$harness/scratch-home.sh"
scratch_home "$scratch"
unset WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS

if [ "$display" = no ]; then
  dbus-run-session --config-file="$harness/session-bus.conf" -- "$@"
  exit 0
fi

# shellcheck source=../../scripts/xvfb.sh
. "$harness/../../scripts/xvfb.sh"
start_xvfb "$scratch" 1280x1024x24 || exit 2

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

dbus-run-session --config-file="$harness/session-bus.conf" -- "$@"
