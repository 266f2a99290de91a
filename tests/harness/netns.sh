#!/usr/bin/env bash
# Runs a test binary inside a private network namespace, where it may send multicast and
# broadcast without any packet leaving this machine:
#
#   tests/harness/netns.sh <test binary> [arguments...]
#
# The namespace has lo and a veth pair (dira0 with 192.0.2.1/24 and the default route, dira1 its
# peer), all up. The kernels we run on may lack the dummy driver, and a veth pair whose both ends
# stay inside the namespace is just as closed. A private mount namespace puts a fresh /run in
# place (so neither the host's system bus nor its Avahi daemon can be reached) and a fresh /tmp
# (so that X displays of tests in other namespaces stay apart), and a private
# UTS namespace gives the host name "dira-test".
#
# In it run a bus in the place of the system bus (DBUS_SYSTEM_BUS_ADDRESS) and an Avahi daemon
# on that bus, which uses lo only, so that every service published there resolves to 127.0.0.1
# or ::1. The test binary learns that it is inside through DIRA_TEST_NETNS=1 and skips its cases
# without it, so running it by hand never searches a real network.
#
# Making namespaces needs root: as anybody else the script says so and exits with 77, which
# CTest counts as skipped.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <test binary> [arguments...]" >&2
  exit 2
fi

# Listing the tests (--gtest_list_tests) needs no namespace and runs the binary's own harness.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

if [ "${DIRA_TEST_NETNS_STAGE:-}" != inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: skipped: making a private network namespace needs root" >&2
    exit 77
  fi
  export DIRA_TEST_NETNS_STAGE=inside
  exec unshare --net --mount --uts --propagation private -- "$0" "$@"
fi
unset DIRA_TEST_NETNS_STAGE

hostname dira-test
ip link set lo up
ip link add dira0 type veth peer name dira1
ip addr add 192.0.2.1/24 dev dira0
ip link set dira0 up
ip link set dira1 up
ip route add default dev dira0

# A private /tmp as well: an X server decides whether a display number is taken by its abstract
# socket, which belongs to the network namespace, and would otherwise take over the lock, socket
# and keymap files in /tmp of a display that a test in another namespace runs. A tree under the
# host's /tmp that this run works in (a checkout there, its build, this script) is bound back
# into the fresh one, through /mnt in this mount namespace only.
keep=()
for path in "$(pwd -P)" "$(cd "$(dirname "$0")" && pwd -P)" \
  "$(readlink -f "$(command -v "$1" || echo "$1")")"; do
  case "$path" in
    /tmp/?*)
      top=${path#/tmp/}
      keep+=("${top%%/*}")
      ;;
  esac
done
if [ ${#keep[@]} -gt 0 ]; then
  mkdir -p /mnt
  mount --bind /tmp /mnt
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
if [ ${#keep[@]} -gt 0 ]; then
  for top in "${keep[@]}"; do
    if [ -d "/mnt/$top" ] && [ ! -e "/tmp/$top" ]; then
      mkdir "/tmp/$top"
      mount --bind "/mnt/$top" "/tmp/$top"
    fi
  done
  umount /mnt
fi
# The X server compiles its keymap into /var/lib/xkb/server-<display>.xkm and removes it once
# loaded; displays of the same number in two namespaces would write and remove each other's file.
if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb; fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dira-netns.XXXXXX")
bus=""
avahi=""
cleanup() {
  for pid in $avahi $bus; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/avahi-daemon

here=$(cd "$(dirname "$0")" && pwd)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/system_bus_socket"
dbus-daemon --config-file="$here/system-bus.conf" --address="$DBUS_SYSTEM_BUS_ADDRESS" \
  --nofork --nopidfile >"$scratch/bus.log" 2>&1 &
bus=$!

cat >"$scratch/avahi-daemon.conf" <<CONF
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
for _ in $(seq 100); do
  [ -S "$scratch/system_bus_socket" ] && break
  sleep 0.05
done
avahi-daemon --file="$scratch/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits \
  --no-proc-title >"$scratch/avahi.log" 2>&1 &
avahi=$!
if ! gdbus wait --system --timeout 30 org.freedesktop.Avahi; then
  echo "$0: avahi-daemon did not appear on the bus" >&2
  cat "$scratch/bus.log" "$scratch/avahi.log" >&2
  exit 2
fi

export DIRA_TEST_NETNS=1
"$@"
