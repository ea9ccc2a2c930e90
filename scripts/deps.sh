#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt, every Debian 12 package the build and the tests need, when one is missing.
# `deps.sh demo` installs only what the demo needs (the program, the stand-in, a headless sway).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libfmt-dev libsimdjson-dev libxxhash-dev libgtest-dev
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

# Another apt may hold its locks for a while (a fresh machine's daily update at boot): wait for them, up
# to this long, and say so, rather than fail at once. apt-get waits for dpkg's lock itself when given the
# time-out; the package lists' lock (taken by its update) and the download cache's it gives up on at once,
# so a run that failed on one of those is tried again here until the same time is up. apt's own lock
# complaints are left out of what it prints: the wait is said once, here.
lockWait=300
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

aptGet() {
  local started=$SECONDS said="" log status
  log=$(mktemp)
  while :; do
    set +e
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o "DPkg::Lock::Timeout=$lockWait" "$@" 2>&1 | tee "$log" |
      grep --line-buffered -v -e '^E: Could not get lock' -e '^E: Unable to lock'
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$log" || [ $((SECONDS - started)) -ge "$lockWait" ]; then
      [ "$status" -eq 0 ] || grep -e '^E: Could not get lock' -e '^E: Unable to lock' "$log" >&2 || true
      rm -f "$log"
      return "$status"
    fi
    [ -n "$said" ] || echo "deps.sh: waiting for apt's lock (up to ${lockWait} s): $(grep -m1 '^E: Could not get lock' "$log" | sed 's/^E: Could not get lock //')"
    said=1
    sleep 2
  done
}

echo "Installing: ${missing[*]}"
aptGet update
aptGet install -y --no-install-recommends "${missing[@]}"
