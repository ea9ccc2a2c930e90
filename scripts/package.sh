#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package the distribution's way (debian/, dpkg-buildpackage) from a copy of the tree in
# build/debian-build, leaving build/zorbshutdown_<version>_<arch>.deb. The maintainer is $DEBFULLNAME
# <$DEBEMAIL> when DEBEMAIL is set. With --check: lintian (errors and warnings fail) and hardening-check
# judge the package, then it is unpacked into a scratch root, its file list checked and the program run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
check=false
[ "${1:-}" = "--check" ] && check=true

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
work=$build/debian-build
src=$work/zorbshutdown-$version
rm -rf "$work"
mkdir -p "$src"
# Only the sources: not the build directories, whatever they are called.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$src"
fi

# The maintainer of this build: the placeholder address of debian/ (with its lintian override) unless DEBEMAIL.
if [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-the zorbshutdown authors} <$DEBEMAIL>"
  sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$src/debian/control"
  sed -i "s|^ -- .* <[^>]*>  | -- $maintainer  |" "$src/debian/changelog"
  rm "$src/debian/zorbshutdown.lintian-overrides"
fi

(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-6} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "dpkg-buildpackage failed: the whole log is $work/build.log" >&2
  exit 1
}
deb=$build/zorbshutdown_${version}_${arch}.deb
cp "$work/zorbshutdown_${version}_${arch}.deb" "$deb"
echo "$deb"
$check || exit 0

# One override is allowed, and only when DEBEMAIL is unset: the placeholder maintainer address.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2> >(grep -v '^running with root privileges' >&2)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
# Control-flow protection is not asked: Debian 12's dpkg-buildflags has no such feature, and its C start
# files carry no CET note, so no binary linked against them can have it.
hardening-check --nocfprotection "$root/usr/bin/zorbshutdown"

expected=(
  usr/bin/zorbshutdown
  usr/bin/zorbshutdown-restore
  usr/share/man/man1/zorbshutdown.1.gz
  usr/share/man/man1/zorbshutdown-restore.1.gz
  usr/share/man/man5/zorbshutdown.5.gz
  usr/share/bash-completion/completions/zorbshutdown
  usr/share/zsh/vendor-completions/_zorbshutdown
  usr/share/fish/vendor_completions.d/zorbshutdown.fish
  usr/share/doc/zorbshutdown/changelog.gz
  usr/share/doc/zorbshutdown/copyright
  usr/share/doc/zorbshutdown/config.example
)
[ -z "${DEBEMAIL:-}" ] && expected+=(usr/share/lintian/overrides/zorbshutdown)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$want" ]; then
  echo "package file list differs:" >&2
  diff <(echo "$want") <(echo "$actual") >&2 || true
  exit 1
fi
[ -x "$root/usr/bin/zorbshutdown-restore" ] || { echo "restore script not executable" >&2; exit 1; }
version_line=$("$root/usr/bin/zorbshutdown" --version)
want_version="zorbshutdown v$(dpkg-deb -f "$deb" Version)"
[ "$version_line" = "$want_version" ] || { echo "--version printed '$version_line', expected '$want_version'" >&2; exit 1; }
"$root/usr/bin/zorbshutdown-restore" --help >/dev/null || { echo "zorbshutdown-restore --help failed" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for need in libc6 python3; do
  grep -qw "$need" <<<"$depends" || { echo "Depends lacks $need: $depends" >&2; exit 1; }
done
if [ -n "${DEBEMAIL:-}" ]; then
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maintainer == *"<$DEBEMAIL>" ]] || { echo "Maintainer is '$maintainer', not DEBEMAIL's" >&2; exit 1; }
fi
echo "package ok: ${#expected[@]} files, lintian and hardening-check clean, $version_line"
