#!/usr/bin/env bash
# Runs a test binary against a Secret Service of its own. Call it inside a private session bus:
#
#   dbus-run-session --config-file=tests/harness/session-bus.conf -- \
#     tests/harness/secret-service.sh [--none] <test binary> [arguments...]
#
# or, for a process with no session bus at all, on its own:
#
#   tests/harness/secret-service.sh --no-bus <test binary> [arguments...]
#
# By default it starts gnome-keyring-daemon (secrets component only) with a fresh login keyring,
# unlocked with a test password, in a throwaway home folder. With --no-login the daemon runs
# without any keyring of its own, as on desktop sessions that never made a "login" one, so that
# its default collection does not exist. With --none nothing serves
# org.freedesktop.secrets on the bus; with --no-bus the binary gets no bus address (and no display
# to start one from). The test binary learns which through DIRA_TEST_SECRET_SERVICE
# ("gnome-keyring", "gnome-keyring-no-login", or "none" for both of the others) and skips its keyring cases when the variable
# is missing, so that running it by hand never touches the desktop's real keyring.
#
# Root, no display: gnome-keyring-daemon runs fine as root and needs no display as long as it
# never has to ask for a password. --unlock reads the password from standard input and creates
# the login keyring with it, so no prompt is ever shown. The bus configuration lists no service
# folders, so the daemon is not activated behind our back (which would use the real home folder).
set -euo pipefail

mode=gnome-keyring
bus=yes
case "${1:-}" in
  --none) mode=none; shift ;;
  --no-login) mode=gnome-keyring-no-login; shift ;;
  --no-bus) mode=none; bus=no; shift ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: $0 [--none | --no-login | --no-bus] <test binary> [arguments...]" >&2
  exit 2
fi
if [ "$bus" = yes ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "$0: no session bus; run me under dbus-run-session" >&2
  exit 2
fi
if [ "$bus" = no ]; then
  unset DBUS_SESSION_BUS_ADDRESS
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dira-secret-service.XXXXXX")
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Everything the keyring (and the test) might write goes below the scratch folder. A fresh
# XDG_RUNTIME_DIR also hides the user's bus socket there from --no-bus runs.
# shellcheck source=scratch-home.sh
. "$(dirname "$0")/scratch-home.sh"
scratch_home "$scratch"
unset DISPLAY WAYLAND_DISPLAY

wait_for_daemon() {
  if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
    echo "$0: gnome-keyring-daemon did not appear on the bus" >&2
    cat "$scratch/daemon.log" >&2
    exit 2
  fi
}

if [ "$mode" = gnome-keyring ]; then
  printf '%s' "dira-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.log" 2>&1 &
  daemon=$!
  wait_for_daemon
  # The name is taken before the login keyring is made; wait until "default" points at it.
  for _ in $(seq 100); do
    alias=$(gdbus call --session --dest org.freedesktop.secrets \
      --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)
    case "$alias" in
      *"/collection/"*) break ;;
    esac
    sleep 0.1
  done
elif [ "$mode" = gnome-keyring-no-login ]; then
  gnome-keyring-daemon --foreground --components=secrets </dev/null >"$scratch/daemon.log" 2>&1 &
  daemon=$!
  wait_for_daemon
fi

export DIRA_TEST_SECRET_SERVICE="$mode"
"$@"
