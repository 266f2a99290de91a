#!/usr/bin/env bash
# Runs Tillerform Dira against the local development service, in a throwaway profile:
#
#   tools/demo.sh <build folder>
#
# The service (with a simulated Moonraker printer) starts first; the program is pointed at it
# through TILLERFORM_URL and keeps its configuration, secrets and downloads in a temporary
# folder. Quitting the program (tray menu, or Ctrl-C here) stops the service too.
#
# Without a display the program runs under a private Xvfb instead, and the demo writes a
# screenshot of its window to build/demo.png and ends.
set -euo pipefail

build=${1:?build folder}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service_bin="$build/tools/dira-dev-service"
program_bin="$build/app/tillerform-dira"
for bin in "$service_bin" "$program_bin" "$build/tools/dira-screenshot"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is not built" >&2
    exit 1
  fi
done

# shellcheck source=../scripts/xvfb.sh
. "$repo/scripts/xvfb.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dira-demo.XXXXXX")
service=""
xvfb=""
# Linking turns start at login on, which writes the entry into the real home folder; the demo
# puts back whatever was there before.
autostart="${HOME:-/nonexistent}/.config/autostart/Tillerform Dira.desktop"
had_autostart=0
if [ -e "$autostart" ]; then
  had_autostart=1
  cp -p "$autostart" "$scratch/autostart.desktop"
fi

cleanup() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  if [ "$had_autostart" = 1 ]; then
    cp -p "$scratch/autostart.desktop" "$autostart" 2>/dev/null || true
  else
    rm -f "$autostart"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$service_bin" --ready-file "$scratch/service-url" &
service=$!
if ! wait_for_file "$scratch/service-url" "$service"; then
  echo "demo: the development service did not start" >&2
  exit 1
fi

export TILLERFORM_URL
TILLERFORM_URL=$(head -n1 "$scratch/service-url")
export TILLERFORM_DIRA_HOME="$scratch/profile"
# A throwaway profile keeps its token in its own folder, never in the user's keyring.
export TILLERFORM_DIRA_SECRETS=file
mkdir -p "$TILLERFORM_DIRA_HOME"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: Tillerform Dira is starting against $TILLERFORM_URL."
  echo "demo: the window's button opens the service's page in the browser, where"
  echo "demo: \"Link it\" links it; then send prints from $TILLERFORM_URL/ ."
  echo "demo: quit from the tray menu (or press Ctrl-C here) to stop both."
  "$program_bin"
  exit 0
fi

shot="$repo/build/demo.png"
echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the program runs under"
echo "demo: a private Xvfb and its window is written to $shot."
start_xvfb "$scratch" 1024x768x24 || exit 1
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
# WebKit's sandbox cannot set up its namespaces for root in a container, and the web process
# would not start; the demo only shows its own embedded page, so root runs it without.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

# The program needs a session bus (single instance, notifications); the screenshot is taken once
# the page has had time to render.
mkdir -p "$(dirname "$shot")"
dbus-run-session -- bash -c '
  "$1" &
  program=$!
  sleep 8
  status=0
  if ! kill -0 "$program" 2>/dev/null; then
    echo "demo: the program ended early" >&2
    status=1
  elif ! "$2" "$3"; then
    status=1
  fi
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  exit "$status"
' demo "$program_bin" "$build/tools/dira-screenshot" "$shot"
echo "demo: screenshot written to $shot"
