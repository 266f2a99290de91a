#!/usr/bin/env bash
# Runs Tillerform Dira against the local development service, in a throwaway profile:
#
#   tools/demo.sh <build folder>
#
# The service (with a simulated Moonraker printer) starts first; the program is pointed at it
# through TILLERFORM_URL. Everything the program keeps goes into a temporary folder: its
# configuration, secrets and downloads, the web view's data and cache, the tray's icon and the
# launch-at-login entry that linking turns on. The demo's copy of the program has no update feed,
# so every request stays on this machine. Quitting the program (tray menu, or Ctrl-C here) stops
# the service too.
#
# Without a display the program runs under a private Xvfb instead, and the demo writes a
# screenshot of its window to build/demo.png and ends.
set -euo pipefail

build=${1:?build folder}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service_bin="$build/tools/dira-dev-service"
program_bin="$build/tools/tillerform-dira-demo"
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

cleanup() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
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
# The user's base folders are the scratch folder's too: WebKit keeps its data and cache there,
# the tray writes its icon into the runtime folder, and linking turns launch at login on, whose
# entry goes into the configuration folder. What the desktop session finds through the runtime
# folder (its display and its bus) is named outright first.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
fi
# Pages the program opens go to the user's own browser, with the user's own folders: the opener
# it tries first gets them back.
if real_opener=$(command -v xdg-open); then
  mkdir -p "$scratch/bin"
  {
    echo '#!/usr/bin/env bash'
    for name in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR; do
      if [ -n "${!name+set}" ]; then printf 'export %s=%q\n' "$name" "${!name}"; else echo "unset $name"; fi
    done
    printf 'exec %q "$@"\n' "$real_opener"
  } >"$scratch/bin/xdg-open"
  chmod +x "$scratch/bin/xdg-open"
  export PATH="$scratch/bin:$PATH"
fi
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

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
