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

# Another apt may hold its locks for a while (a fresh machine's daily update at boot): wait for them, up
# to this long, and say so, rather than fail at once. apt-get waits for dpkg's lock itself when given the
# time-out, but its update takes the package lists' lock without waiting, so this waits for that one.
lockWait=300
apt=(apt-get -o "DPkg::Lock::Timeout=$lockWait")

# The lock files apt takes, where its configuration (APT_CONFIG too) puts them.
aptLocks() {
  local lists="" status="" archives=""
  eval "$(apt-config shell lists Dir::State::lists/d status Dir::State::status/f archives Dir::Cache::archives/d)"
  printf '%s\n' "${lists}lock" "${status%/*}/lock-frontend" "${status%/*}/lock" "${archives}lock"
}

# "PID (COMMAND) PATH" for the first of apt's locks that a process holds, or nothing.
aptLockHolder() {
  local -a locks
  mapfile -t locks < <(aptLocks)
  lslocks --noheadings --raw --output PID,COMMAND,PATH | while read -r pid command path; do
    for lock in "${locks[@]}"; do
      [ "$path" = "$lock" ] && { echo "$pid ($command) $path"; return; }
    done
  done
}

waitForAptLocks() {
  local holder waited=0
  while holder=$(aptLockHolder) && [ -n "$holder" ]; do
    if [ "$waited" -ge "$lockWait" ]; then
      echo "deps.sh: apt's lock is still held after ${lockWait} s, by process $holder" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "deps.sh: waiting for apt's lock, held by process $holder (up to ${lockWait} s)"
    sleep 1
    waited=$((waited + 1))
  done
}

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
waitForAptLocks
"${sudo[@]}" "${apt[@]}" update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
