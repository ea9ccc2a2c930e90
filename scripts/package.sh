#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package (build/zorbshutdown_<version>_<arch>.deb) and, with --check, unpacks it into a
# scratch root, checks its file list and runs the unpacked program's --version.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
check=false
[ "${1:-}" = "--check" ] && check=true

cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target zorbshutdown zorbshutdown-completion-scripts
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/zorbshutdown_*.deb | head -n 1)
echo "$deb"
$check || exit 0

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
expected=(
  usr/bin/zorbshutdown
  usr/share/man/man1/zorbshutdown.1
  usr/share/man/man5/zorbshutdown.5
  usr/share/bash-completion/completions/zorbshutdown
  usr/share/zsh/vendor-completions/_zorbshutdown
  usr/share/fish/vendor_completions.d/zorbshutdown.fish
  usr/share/doc/zorbshutdown/config.example
  usr/share/doc/zorbshutdown/zorbshutdown-restore
)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$want" ]; then
  echo "package file list differs:" >&2
  diff <(echo "$want") <(echo "$actual") >&2 || true
  exit 1
fi
[ -x "$root/usr/share/doc/zorbshutdown/zorbshutdown-restore" ] || { echo "restore script not executable" >&2; exit 1; }
version=$("$root/usr/bin/zorbshutdown" --version)
want_version="zorbshutdown v$(dpkg-deb -f "$deb" Version)"
[ "$version" = "$want_version" ] || { echo "--version printed '$version', expected '$want_version'" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "no shared-library dependencies recorded" >&2; exit 1; }
echo "package ok: ${#expected[@]} files, $version"
