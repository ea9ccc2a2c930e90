#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: a whole shutdown against the stand-in compositor and a handful of demo apps,
# drawn on a headless sway (or on the Wayland session you are in), with screenshots of the overlay, of
# the bar it steps aside to while an app asks a question, and of the rows' states; then, on the demo's own
# headless sway, a real GTK 3 app that asks inside its own window, reached through the veil.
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
    for pid in "${fake_pid:-}" "${prog_pid:-}" "${notes_pid:-}" "${fake2_pid:-}" "${prog2_pid:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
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

# The program sees the demo apps' desktop entries and icons, and none of this machine's, so that the rows look
# the same anywhere.
desktop_data=(XDG_DATA_DIRS="$root/tests/fakes/desktop" XDG_DATA_HOME="$work/data")

start=$(date +%s.%N)
env "${desktop_data[@]}" KORVANE_INSTANCE_SIGNATURE=demo_1_1 XDG_RUNTIME_DIR="$work/run" \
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
# A click with a virtual pointer at "X Y": only on our own headless sway, never on your screen.
click_at() {
    [ -n "${ZORB_SWAY_DIR:-}" ] || return 0
    printf 'move %s 1280 720\nsleep 200\nmove %s 1280 720\nsleep 100\nclick\nquit\n' "$1" "$1" |
        "$build/tests/e2e/support/zvpointer" > /dev/null 2>&1 || true
}
# The bar's "Show list".
show_list() {
    click_at "$show_list_at"
}
# Waits up to 10 s for a line in a file.
wait_for_line() {
    for _ in $(seq 200); do grep -qx "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "demo: \"$2\" never came in $1" >&2
    return 1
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

# The second act, on the demo's own headless sway only (it clicks): an editor that asks "Save changes?"
# inside its own window, where no new window tells the program of its question. The user clicks the veil
# beside the panel, the overlay steps aside to the bar, and the question is answered in the window.
if [ -z "${ZORB_SWAY_DIR:-}" ] || [ -z "${SWAYSOCK:-}" ]; then
    echo
    echo "(The act with the question inside an app's window runs on the demo's own headless sway only.)"
    exit "$status"
fi
echo
echo "An editor that asks inside its own window:"
GDK_BACKEND=wayland NO_AT_BRIDGE=1 /usr/bin/python3 tests/e2e/apps/in-window-question.py > "$work/notes.log" 2>&1 &
notes_pid=$!
wait_for_line "$work/notes.log" ready
# Full screen: its "Discard" is then the lower third of the output's right half.
swaymsg -q '[title="draft.txt - Notes"] fullscreen enable' || true
mkdir -m 0700 "$work/run2"
printf '{"signature": "demo_2_1", "outputs": ["HEADLESS-1"], "mirrorSway": "%s"}\n' "$SWAYSOCK" > "$work/veil.json"
XDG_RUNTIME_DIR="$work/run2" "$build/tests/fakes/fake-korvane" --scenario "$work/veil.json" --record "$work/rec2" > "$work/fake2.log" 2>&1 &
fake2_pid=$!
for _ in $(seq 100); do [ -e "$work/rec2/ready" ] && break; sleep 0.05; done
env "${desktop_data[@]}" KORVANE_INSTANCE_SIGNATURE=demo_2_1 XDG_RUNTIME_DIR="$work/run2" \
    "$build/zorbshutdown" --no-fork --verbose > "$work/veil.log" 2>&1 &
prog2_pid=$!
wait_for_line "$work/notes.log" asking
sleep 0.5
screenshot veil-1 "the question drawn inside the editor's window, under the veil and its hint line"
click_at "60 680"    # the veil, beside the panel
sleep 0.6
screenshot veil-2 "stepped aside through the veil: the question bare below the bar"
click_at "960 600"   # the editor's own "Discard"
status2=0
wait "$prog2_pid" || status2=$?
prog2_pid=
cp "$work/veil.log" "$out/"
echo "What the editor printed:"
sed 's/^/  /' "$work/notes.log"
echo "zorbshutdown exited with status $status2; what it asked of the compositor:"
cut -d' ' -f2- "$work/rec2/requests.log" | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/  \2  (x\1)/; s/  (x1)$//'
exit "$status"
