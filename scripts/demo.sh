#!/usr/bin/env bash
# The demo: a whole shutdown against the stand-in compositor and a handful of demo apps,
# drawn on a headless sway (or on the Wayland session you are in), with screenshots of the overlay.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${BUILD_DIR:-build}
# A Wayland session we can screenshot (a wlroots one), or a headless sway of our own: then this script
# runs again inside it, through sway-run (ZORB_SWAY_DIR tells the second run where it is).
if [ -z "${ZORB_SWAY_DIR:-}" ]; then
    scripts/deps.sh demo
    cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_BENCH=OFF > /dev/null
    cmake --build "$build" -j"$(nproc)" --target zorbshutdown fake-korvane fake-app sway-run > /dev/null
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

# Screenshots while the list shrinks.
shot=1
for at in 0.7 2.8 5.0; do
    sleep "$(echo "$start + $at - $(date +%s.%N)" | bc -l | sed 's/^-.*/0/')"
    kill -0 "$prog_pid" 2>/dev/null || break
    grim "$out/overlay-$shot.png" 2>/dev/null && echo "Screenshot: $build/demo/overlay-$shot.png" || true
    shot=$((shot + 1))
done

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
