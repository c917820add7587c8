#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: when
# everything is present it does nothing and asks no registry.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  nlohmann-json3-dev libfmt-dev libre2-dev libssl-dev zlib1g-dev
  libarchive-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
  # runtime programs of a playground
  php8.2-cli php8.2-mysql php8.2-fpm php8.2-zip caddy mariadb-server mariadb-client
  # tools the product and the tests call
  procps bc xdg-utils tar gzip zip unzip util-linux passwd coreutils openssl gawk
  # the shell completions and the manual page, checked by their own programs
  groff-base man-db zsh fish
  # the desktop window, and the tests that drive it on a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus-x11 imagemagick xdotool x11-utils libx11-dev
  # the benchmarks (bench/) and tools/long-functions.sh
  python3
  # the desktop package (make package) and its test: icons rendered from the
  # SVG, the package's library dependencies, its checks, the page fetched
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream curl
  # loaded repetitions of a suite (make test-repeat STRESS=1)
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"

# Debian starts the services it installs; playgrounds run their own servers.
for svc in mariadb php8.2-fpm caddy; do
  "${sudo[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
