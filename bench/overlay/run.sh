#!/bin/sh
# Overlay benchmark: our toolkit (toolkit-demo showing the shutdown overlay layout with 20 rows) against
# wlogout (a full-screen GTK layer-shell menu) and swaynag (sway's own bar), side by side in one
# headless sway with two 1920x1080 outputs. Prints a table: peak resident memory, time to the first
# frame on every output each program covers, and frames drawn by ours while idle for 10 s.
# Usage: bench/overlay/run.sh [BUILD_DIR]   (default: build; needs toolkit-demo built there)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
demo="$build/tests/e2e/toolkit/toolkit-demo"
[ -x "$demo" ] || { echo "run.sh: $demo not built (cmake --build $build --target toolkit-demo)" >&2; exit 1; }
for tool in sway grim wlogout swaynag python3; do
    command -v $tool >/dev/null 2>&1 || { echo "run.sh: $tool missing" >&2; exit 1; }
done

. "$root/tests/e2e/support/sway-session.sh"
sway_session_start "HEADLESS-1 resolution 1920x1080 position 0 0" "HEADLESS-2 resolution 1920x1080 position 1920 0"
trap 'sway_session_stop' EXIT INT TERM
[ "$(sway_session_create_output)" = "HEADLESS-2" ] || { echo "run.sh: second output missing" >&2; exit 1; }
both=HEADLESS-1,HEADLESS-2
results=$(mktemp)

# Each program gets the same settle time before its memory is read; ours also gets the idle window.
python3 "$here/measure.py" zorbtoolkit "$both" 1 10 "$demo" --rows 20 --log-frames >> "$results"
python3 "$here/measure.py" wlogout "$both" 1 0 wlogout --buttons-per-row 3 >> "$results"
# swaynag draws on one output only (-o); it is the smallest layer-shell client we have.
python3 "$here/measure.py" swaynag HEADLESS-1 1 0 swaynag -o HEADLESS-1 -m "Shutting down..." >> "$results"

python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print(f"{'program':<12} {'peak RSS':>10} {'first frame, all outputs':>26} {'outputs':>8} {'idle frames/10s':>16}")
for r in rows:
    ff = r["first_frame_ms"]
    last = max(ff.values()) if ff else float("nan")
    shown = f"{len(ff)}/{len(ff) + len(r['missing'])}"
    idle = "-" if r["idle_frames"] is None else str(r["idle_frames"])
    print(f"{r['name']:<12} {r['peak_rss_kb'] / 1024:>8.1f} MB {last:>23.0f} ms {shown:>8} {idle:>16}")
    if r["self_reported_first_commit_ms"]:
        print(f"{'':<12} first buffer committed (own log, ms after start): " +
              ", ".join(f"{k} {v:.0f}" for k, v in sorted(r["self_reported_first_commit_ms"].items())))
ours = next(r for r in rows if r["name"] == "zorbtoolkit")
peer = next(r for r in rows if r["name"] == "wlogout")
if ours["first_frame_ms"] and peer["first_frame_ms"]:
    print(f"ours / wlogout: memory {ours['peak_rss_kb'] / peer['peak_rss_kb']:.2f}, "
          f"time to first frame {max(ours['first_frame_ms'].values()) / max(peer['first_frame_ms'].values()):.2f} (goal: <= 0.5 each)")
PY
rm -f "$results"
