#!/bin/sh
# SPDX-License-Identifier: MIT
# Overlay benchmark: our toolkit (toolkit-demo showing the shutdown overlay layout with 20 rows) against
# wlogout (a full-screen GTK layer-shell menu) and swaynag (sway's own bar), one after the other in one
# headless sway with two 1920x1080 outputs. Every program is measured the same way (measure.py): time to
# the first frame per layer surface from its own WAYLAND_DEBUG log against the clock read just before
# exec, peak resident memory, whether its picture reached the outputs, and frames sent while idle.
# Usage: bench/overlay/run.sh [BUILD_DIR] [RUNS]   (default: build, 7; needs toolkit-demo built there)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
demo="$build/tests/e2e/toolkit/toolkit-demo"
sway_run="$build/tests/e2e/support/sway-run"
for f in "$demo" "$sway_run"; do
    [ -x "$f" ] || { echo "run.sh: $f not built (cmake --build $build --target toolkit-demo sway-run)" >&2; exit 1; }
done
for tool in sway grim wlogout swaynag python3; do
    command -v $tool >/dev/null 2>&1 || { echo "run.sh: $tool missing" >&2; exit 1; }
done

# The measurements run inside a headless sway of their own with two outputs: this script again, through sway-run.
[ -n "${ZORB_SWAY_DIR:-}" ] || exec "$sway_run" -n 2 -o "HEADLESS-1 resolution 1920x1080 position 0 0" \
    -o "HEADLESS-2 resolution 1920x1080 position 1920 0" -- "$here/run.sh" "$build" "$runs"
both=HEADLESS-1,HEADLESS-2
results=$(mktemp)

# Each program is idle for 10 s once in its first run; frames sent meanwhile are counted.
python3 "$here/measure.py" zorbtoolkit "$both" "$runs" 10 "$demo" --rows 20 >> "$results"
# Without -p layer-shell wlogout opens an ordinary window, which sway tiles; this way it is a full-screen
# overlay like ours. It makes one surface, on the output the compositor picks.
python3 "$here/measure.py" wlogout "$both" "$runs" 10 wlogout -p layer-shell --buttons-per-row 3 >> "$results"
# swaynag draws on one output only (-o); it is the smallest layer-shell client we have.
python3 "$here/measure.py" swaynag HEADLESS-1 "$runs" 10 swaynag -o HEADLESS-1 -m "Shutting down..." >> "$results"

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
mb = lambda kb: kb / 1024

print(f"median of {rows[0]['runs']} runs; first frame = first commit of each layer surface with all its buffers, ms after exec")
print(f"{'program':<12} {'peak RSS':>9} {'anon/file/shm':>17}  {'first frame per output':<36} {'all':>6} {'covers':>7} {'idle frames/10s':>16}")
for r in rows:
    ff = r["first_frame_ms"]
    split = r["rss_split_kb"]
    parts = f"{mb(split['RssAnon']):.1f}/{mb(split['RssFile']):.1f}/{mb(split['RssShmem']):.1f}"
    per = ", ".join(f"{k} {v:.0f}" for k, v in ff.items()) or "-"
    last = f"{max(ff.values()):.0f}" if ff else "-"
    covers = f"{len(r['covered'])}/{len(r['expected'])}"
    idle = "-" if r["idle_frames"] is None else str(r["idle_frames"])
    print(f"{r['name']:<12} {mb(r['peak_rss_kb']):>6.1f} MB {parts:>17}  {per:<36} {last:>6} {covers:>7} {idle:>16}")

ours = next(r for r in rows if r["name"] == "zorbtoolkit")
for peer in (r for r in rows if r["name"] != "zorbtoolkit"):
    if not ours["first_frame_ms"] or not peer["first_frame_ms"]:
        continue
    # Ours has to cover every output; the peer only the ones it draws on.
    print(f"ours / {peer['name']}: memory {ours['peak_rss_kb'] / peer['peak_rss_kb']:.2f}, first frame on every output "
          f"{max(ours['first_frame_ms'].values()) / max(peer['first_frame_ms'].values()):.2f}, on the first "
          f"{min(ours['first_frame_ms'].values()) / min(peer['first_frame_ms'].values()):.2f}"
          + (" (goal vs wlogout: <= 0.5 each)" if peer["name"] == "wlogout" else ""))
PY
rm -f "$results"
