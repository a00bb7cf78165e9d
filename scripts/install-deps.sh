#!/usr/bin/env bash
# Installs every Debian package the tree builds, tests and runs with, and nothing else.
# Does nothing when all are present; otherwise one `apt-get update`, then one install.
set -euo pipefail

PACKAGES=(
  # build (python3 runs the layout test)
  build-essential cmake ninja-build pkg-config ccache git python3 lld
  # runtime, protocols and formats
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev libngtcp2-dev
  libsqlite3-dev libsqlitecpp-dev libzstd-dev nlohmann-json3-dev libtomlplusplus-dev
  libcli11-dev libspdlog-dev libfmt-dev libldns-dev liblwip-dev
  libserialport-dev libusb-1.0-0-dev libminiupnpc-dev libnatpmp-dev
  libturbojpeg0-dev libspng-dev libmd4c-dev
  # desktop
  libimgui-dev libglfw3-dev fonts-noto-core fonts-liberation fonts-dejavu-core fonts-inter
  fonts-jetbrains-mono libfreetype-dev libfontconfig-dev fonts-dejavu-extra fonts-droid-fallback
  fonts-noto-color-emoji
  libayatana-appindicator3-dev libgtk-3-dev libnotify-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev
  # system
  libsodium-dev libpam0g-dev libicu-dev zlib1g-dev libunwind-dev
  # what the package depends on: administrator rights asked for, and the folder opener
  pkexec xdg-utils
  # outside services for tests, and dig, curl and an HTTPS file server to reach them with
  unbound python3-aiosmtpd pebble bind9-dnsutils openssl curl
  # a notification daemon and a tray host on a private session bus, for the desktop
  # notification and tray tests
  python3-dbusmock python3-dbus python3-gi
  # the demo's picture of the app's window: GDK through python3-gi, the window found by xwininfo
  # (x11-utils)
  gir1.2-gtk-3.0
  # a UPnP IGD and NAT-PMP router in network namespaces, for the port mapping tests
  miniupnpd-nftables
  # tests, benchmarks, fuzzing, static checks
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev llvm-19
  clang-format-19 clang-tidy-19
  b3sum socat iproute2 nftables xvfb xclip x11-utils valgrind
  # where a test that hangs waits (scripts/hang-report.py)
  gdb
  # a person's pointer and keys for the app's window tests
  xdotool
  # manual checks of lending USB devices (the lending itself is the kernel's usbip-host driver)
  usbip
  # a wall clock that runs ahead of the monotonic one, for the control link's sleep detection
  faketime
)

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
