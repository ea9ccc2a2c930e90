#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt, every Debian 12 package the build and the tests need, when one is missing.
# `deps.sh demo` installs only what the demo needs (the program, the stand-in, a headless sway).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libfmt-dev libsimdjson-dev libgtest-dev
  libwayland-dev libwayland-bin wayland-protocols libcairo2-dev libpango1.0-dev libxkbcommon-dev
  libglib2.0-dev librsvg2-dev libsystemd-dev
  fonts-dejavu-core python3 python3-gi gir1.2-gtk-3.0
  sway grim
  util-linux procps bc
)
if [ "${1:-}" != "demo" ]; then
  packages+=(git clang-format libgmock-dev libbenchmark-dev wlogout clang-16 libclang-rt-16-dev valgrind time
    wtype)
  # The package (scripts/package.sh) and what judges it; the manual-page lint; the shells of the
  # completion tests.
  packages+=(dpkg-dev debhelper fakeroot lintian devscripts mandoc groff bash-completion zsh fish shellcheck)
  # Real terminals and editors for the job tests; a private D-Bus with a stand-in logind.
  packages+=(foot vim-tiny dbus python3-dbusmock)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
