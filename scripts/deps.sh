#!/usr/bin/env bash
# Installs, with apt, every Debian 12 package the build, the tests and the demo need, when one is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libfmt-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libwayland-dev libwayland-bin wayland-protocols libcairo2-dev libpango1.0-dev
  fonts-dejavu-core python3
  sway grim wlogout
  clang-16 libclang-rt-16-dev valgrind
  util-linux procps time bc
)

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
