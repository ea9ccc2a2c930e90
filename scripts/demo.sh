#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: a whole shutdown against the stand-in compositor and a handful of demo apps,
# drawn on a headless sway (or on the Wayland session you are in), with screenshots of the overlay, of
# the bar it steps aside to while an app asks a question, and of the rows' states.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${BUILD_DIR:-build}
# A Wayland session we can screenshot (a wlroots one), or a headless sway of our own: then this script
# runs again inside it, through sway-run (ZORB_SWAY_DIR tells the second run where it is).
if [ -z "${ZORB_SWAY_DIR:-}" ]; then
    scripts/deps.sh demo
    cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON -DZORB_BENCH=OFF > /dev/null
    cmake --build "$build" -j"$(nproc)" --target zorbshutdown fake-korvane fake-app sway-run zvpointer > /dev/null
    if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -z "${DEMO_HEADLESS:-}" ] && grim -t ppm - > /dev/null 2>&1; then
        echo "Using your Wayland session ($WAYLAND_DISPLAY)."
        case "$WAYLAND_DISPLAY" in /*) ;; *) export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ;; esac
    else
        exec "$build/tests/e2e/support/sway-run" -o "HEADLESS-1 resolution 1280x720 position 0 0" -- "$root/scripts/demo.sh" "$@"
    fi
else
    echo "Started a headless sway ($WAYLAND_DISPLAY)."
fi

out="$root/$build/demo"
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/zorbshutdown-demo-XXXXXX)
mkdir -m 0700 "$work/run"

cleanup() {
    [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
    [ -n "${prog_pid:-}" ] && kill "$prog_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The stand-in compositor, serving the demo apps.
XDG_RUNTIME_DIR="$work/run" "$build/tests/fakes/fake-korvane" \
    --scenario tests/fakes/scenarios/demo.json --record "$work/rec" > "$work/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do [ -e "$work/rec/ready" ] && break; sleep 0.05; done
[ -e "$work/rec/ready" ] || { echo "the stand-in compositor did not start:"; cat "$work/fake.log"; exit 1; }
echo "Stand-in compositor up with $(grep -c START "$work/rec/signals.log") demo processes."

start=$(date +%s.%N)
KORVANE_INSTANCE_SIGNATURE=demo_1_1 XDG_RUNTIME_DIR="$work/run" \
    "$build/zorbshutdown" --no-fork --verbose --top-label "Logging out..." > "$work/zorbshutdown.log" 2>&1 &
prog_pid=$!

control() {
    python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.send(sys.argv[2].encode() + b"\n"); print(s.recv(999).decode())' \
        "$work/rec/control.sock" "$1" > /dev/null || echo "demo: control \"$1\" failed" >&2
}
at() {
    sleep "$(echo "$start + $1 - $(date +%s.%N)" | bc -l | sed 's/^-.*/0/')"
    kill -0 "$prog_pid" 2>/dev/null
}
screenshot() {
    grim "$out/$1.png" 2>/dev/null && echo "Screenshot: $build/demo/$1.png ($2)" || true
}
# The bar's "Show list", with a virtual pointer: only on our own headless sway, never on your screen.
show_list() {
    [ -n "${ZORB_SWAY_DIR:-}" ] || return 0
    printf 'move %s 1280 720\nsleep 200\nmove %s 1280 720\nsleep 100\nclick\nquit\n' "$show_list_at" "$show_list_at" |
        "$build/tests/e2e/support/zvpointer" > /dev/null 2>&1 || true
}
# Where the bar puts "Show list" on a 1280 px wide output.
show_list_at="1028 24"

# The script of the demo: what its users do, and when the screenshots are taken.
at 0.7 && screenshot overlay-1 "every app asked to close"
at 1.5 && screenshot bar-1 "the editor asks; the overlay steps aside"
at 2.4 && screenshot bar-2 "two apps ask"
at 2.8 && control "answer writer keep"    # the writer's user chose Cancel: it stays, kept open
at 3.1 && show_list                       # back to the list while the editor still asks
at 3.5 && screenshot states-1 "closing, SIGTERM sent, asks, kept open"
at 5.3 && screenshot states-2 "asked again (with Show), SIGTERM sent, asks, kept open"
at 5.6 && control "answer editor close"   # the editor's user chose not to save
at 6.0 && control "exitApp writer" && control "exitApp indexer" # quit by hand
status=0
wait "$prog_pid" || status=$?
prog_pid=
for _ in $(seq 100); do [ -e "$work/rec/exit" ] && break; sleep 0.05; done
end=$(date +%s.%N)

cp "$work/zorbshutdown.log" "$work/rec/requests.log" "$work/rec/signals.log" "$out/"
echo
echo "What zorbshutdown asked of the compositor (polls of j/clients folded):"
cut -d' ' -f2- "$work/rec/requests.log" | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/  \2  (x\1)/; s/  (x1)$//'
echo
echo "What the demo apps saw:"
sed 's/^/  /' "$work/rec/signals.log"
echo
echo "zorbshutdown exited with status $status after $(printf '%.1f' "$(echo "$end - $start" | bc -l)") s;" \
     "the compositor ended because of: $(cat "$work/rec/exit" 2>/dev/null || echo 'nothing yet')."
echo "Full log: $build/demo/zorbshutdown.log"
