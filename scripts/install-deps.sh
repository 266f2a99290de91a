#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tillerform Dira need.
# Idempotent: when everything is present it only asks dpkg and exits; apt-get
# update runs only when something is missing. Run as root or with sudo at hand.
set -euo pipefail

# Each line: package, then why we need it.
packages=(
  "build-essential        compiler and make"
  "cmake                  build system generator"
  "ninja-build            the build tool behind the CMake presets"
  "pkg-config             finds the C libraries below"
  "clang                  libFuzzer targets and the thread-sanitizer build"
  "libclang-rt-14-dev     runtime of clang's sanitizers and libFuzzer"
  "libboost1.81-dev       Boost.Asio: runtime, timers, coroutines, UDP"
  "libboost-url1.81-dev   Boost.URL behind our Url type"
  "libcurl4-openssl-dev   the HTTP client (curl multi interface)"
  "nlohmann-json3-dev     JSON values and writers"
  "libspdlog-dev          the process-wide logger (brings fmt)"
  "libfmt-dev             text formatting"
  "libgtest-dev           unit tests"
  "libgmock-dev           mocks in unit tests"
  "libcpp-httplib-dev     in-process fake servers in tests"
  "libssl-dev             OpenSSL digests (HTTP Digest; checksums in the fake servers)"
  "curl                   the reference client in the transfer and road benchmarks"
  "locales                localedef, which builds the Turkish locale that header tests run under"
  "libsecret-1-dev        the keyring secret store (Secret Service client)"
  "libsecret-tools        secret-tool, the reference client in the keyring store's tests"
  "gnome-keyring          the Secret Service that the keyring store's tests run against"
  "dbus-daemon            the private session bus of the keyring store's tests"
  "dbus-bin               dbus-run-session, which starts and ends that bus around a test"
  "libglib2.0-bin         gdbus, with which the test harness waits for the keyring"
  "libqrencode-dev        the pairing page's QR code"
  "librsvg2-bin           rsvg-convert, which renders the QR code's SVG in its tests"
  "zbar-tools             zbarimg, which reads the rendered QR code back in its tests"
  "lighttpd               a real HTTP Digest server (mod_auth) that checks our Digest answers in tests"
  "libavahi-client-dev    the mDNS/DNS-SD browser of printer discovery (Avahi's client library)"
  "avahi-daemon           the mDNS daemon that discovery's tests run inside a private network namespace"
  "avahi-utils            avahi-publish, which announces services to discovery's tests"
  "iproute2               ip, which sets up the network namespace of discovery's tests"
  "util-linux             unshare, which makes that namespace"
)

# The window page. Some machines bring Node.js and npm packaged another way (npm inside the
# nodejs package), so those two are asked for only when their commands are missing.
packages+=("chromium               the browser that drives the window page in its tests (playwright-core)")
if ! command -v node >/dev/null 2>&1; then packages+=("nodejs                 builds and tests the window page"); fi
if ! command -v npm >/dev/null 2>&1; then packages+=("npm                    installs the window page's npm packages"); fi

# The desktop shell and its tests. CI has neither a display nor a session bus: the tests that
# need them start their own (tests/harness/display.sh).
packages+=("libgtk-3-dev           the shell's window, menus and main loop (GTK 3, GDBus from GIO)")
packages+=("libwebkit2gtk-4.1-dev  the web view that shows the window page (WebKitGTK 4.1)")
packages+=("libdbusmenu-glib-dev   exports the tray's menu over D-Bus (com.canonical.dbusmenu)")
packages+=("haskell-status-notifier-item-utils  status-notifier-watcher, the tray host's watcher in the tray tests")
packages+=("libsodium-dev          checks the signatures of updates (Ed25519, BLAKE2b)")
packages+=("libbrotli-dev          decodes the embedded page files; the shell's tests encode theirs")
packages+=("brotli                 the brotli command, to look into or remake the embedded page files by hand")
packages+=("xvfb                   the private X display of the window and tray tests")
packages+=("xauth                  X authority files for Xvfb sessions (xvfb-run)")
packages+=("dbus-x11               dbus-launch, with which GLib starts a session bus for a display without one")

# The packages (`make package`) and their tests: install, URL scheme and the update road.
packages+=("dpkg-dev               dpkg-shlibdeps, from which CPack's DEB generator takes the deb's dependencies")
packages+=("rpm                    rpmbuild, which CPack's RPM generator drives for the rpm")
packages+=("cpio                   unpacks the rpm when its contents are checked")
packages+=("lintian                checks the deb; it must report no error")
packages+=("desktop-file-utils     desktop-file-validate and update-desktop-database for every desktop entry we ship or write")
packages+=("icnsutils              png2icns, which makes icon.icns from the PNG icons")
packages+=("imagemagick            makes icon.ico from the PNG icons")
packages+=("minisign               signs the update feed's packages in the update test, as releases are signed")
packages+=("xdg-utils              xdg-mime and xdg-open, which the URL scheme's tests ask as a desktop would")

missing=()
for line in "${packages[@]}"; do
  pkg=${line%% *}
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Debian starts the system's Avahi daemon when it is installed, and it would announce this machine
# on the real network; the tests only run private instances inside a network namespace.
if printf '%s\n' "${missing[@]}" | grep -qx avahi-daemon && [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
fi

# Debian starts lighttpd's own web server on port 80 when it is installed; the tests only run
# private instances of it, so the system's one is switched off again.
if printf '%s\n' "${missing[@]}" | grep -qx lighttpd && [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now lighttpd >/dev/null 2>&1 || true
fi
