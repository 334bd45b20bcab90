#!/usr/bin/env bash
# Installs what building, running and testing Quillbay needs on Debian 12.
# Usage: scripts/install-deps.sh [run|package|test]
set -euo pipefail
mode=${1:-test}
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  libasound2-dev libsndfile1-dev nlohmann-json3-dev libbrotli-dev libexpected-dev
  ca-certificates openssl
  libayatana-appindicator3-1
  dbus dbus-x11 xvfb xauth
  # The web engine's sandbox for the page content.
  bubblewrap xdg-dbus-proxy
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev
  openbox xdotool imagemagick x11-utils libx11-dev
  # Another program's side of the clipboard, for copy and paste with the web content confined.
  xclip
  clang-format clang-tidy
  iproute2 util-linux
  # A plain HTTP client, to check that a local listener the tests start does answer.
  curl
  # A desktop's own tools, so the suite runs on a machine like a user's: the real link opener, a
  # notification daemon, a Wayland compositor with a tray host, and a Spanish dictionary (and an
  # English one, so that the spell-checking test sees a user language beside Spanish).
  xdg-utils dunst sway weston grim hunspell-es hunspell-en-us
  # Another application's window, for the tests that raise ours over it (gjs with GTK 4).
  gjs gir1.2-gtk-4.0
  # The desktops the desktop tests start headless: GNOME Shell (gjs serves its notifications, xwayland
  # its X clients) with the AppIndicator extension, KDE Plasma on Wayland (kwin's virtual back end, kded5
  # for the tray's watcher, plasmashell for panel, tray and notifications, plasma-desktop for the
  # shell it loads), and XFCE on Xvfb; setpriv runs them as an unprivileged user.
  gnome-shell gjs xwayland gnome-shell-extension-appindicator
  kwin-wayland plasma-workspace plasma-desktop kded5 qtwayland5
  xfwm4 xfce4-panel xfce4-notifyd
  # Packaging and the ecosystem's validators.
  dpkg-dev fakeroot lintian appstream desktop-file-utils
  # Sanitizers and fuzzing.
  clang libfuzzer-14-dev libclang-rt-14-dev
  # gdk-pixbuf's SVG loader (the package's scalable icon is read), and the accessibility bus that GTK
  # asks for at start (without it a warning, and a leak report in the sanitizer build).
  librsvg2-common at-spi2-core
)
# Building the Debian package: dpkg-shlibdeps and dpkg-buildflags, and gzip for its documents.
package_pkgs=(dpkg-dev file gzip)
pkgs=("${build_pkgs[@]}")
if [ "$mode" = package ] || [ "$mode" = test ]; then pkgs+=("${package_pkgs[@]}"); fi
if [ "$mode" = test ]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
