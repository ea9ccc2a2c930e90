#!/bin/sh
# SPDX-License-Identifier: MIT
# Questions at shutdown, on the real program in a headless sway against the stand-in compositor
# (measure.py says how each figure is taken):
#   1. stepping aside: the dialog appears -> the bar's first frame (goal: one 150 ms tick plus one frame);
#   2. stepping back: the question answered -> the full overlay's first frame (same goal);
#   3. frames drawn over 10 s while nothing changes, with the bar and with the overlay shown (goal: 0);
#   4. memory with the bar shown against the overlay shown (goal: no more).
# Usage: bench/question/run.sh [BUILD_DIR] [RUNS]   (default: build, 10; needs zorbshutdown and fake-korvane)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-10}
sway_run="$build/tests/e2e/support/sway-run"
for f in "$build/zorbshutdown" "$build/tests/fakes/fake-korvane" "$build/tests/fakes/fake-app" "$sway_run"; do
    [ -x "$f" ] || { echo "run.sh: $f not built (cmake --build $build --target zorbshutdown fake-korvane fake-app sway-run)" >&2; exit 1; }
done

# The measurements run inside a headless sway of their own: this script again, through sway-run.
[ -n "${ZORB_SWAY_DIR:-}" ] || exec "$sway_run" -- "$here/run.sh" "$build" "$runs"
export ZORB_BUILD="$build"

load=$(cut -d' ' -f1-3 /proc/loadavg)
result=$(python3 "$here/measure.py" "$runs" 10)

python3 - "$result" "$load" "$(nproc)" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print(f"load average at start: {sys.argv[2]} on {sys.argv[3]} cores")
goal = 150 + 1000 / 60
def verdict(ok):
    return "ok" if ok else "MISSED"
print(f"{'measure':<52} {'value':>12} {'goal':>14} {'':>7}")
for key, what in (("aside", "question appears -> bar's first frame"), ("back", "answer -> full overlay's first frame")):
    print(f"{what + ', median of ' + str(r['runs']):<52} {r[key + '_median_ms']:>9.0f} ms {'':>14}")
    print(f"{what + ', max':<52} {r[key + '_max_ms']:>9.0f} ms {'<= ' + format(goal, '.0f') + ' ms':>14} "
          f"{verdict(r[key + '_max_ms'] <= goal):>7}")
    print(f"{'  (all: ' + ' '.join(str(round(s)) for s in sorted(r[key + '_ms'])) + ')'}")
for face in ("bar", "overlay"):
    n = r["idle_frames_" + face]
    print(f"{'frames over ' + format(r['idle_seconds'], '.0f') + ' s idle, ' + face + ' shown':<52} {n:>12} {'0':>14} {verdict(n == 0):>7}")
bar, overlay, alone = r["bar_memory_kb"], r["overlay_memory_kb"], r["overlay_only_memory_kb"]
print(f"{'resident memory, bar shown (after the overlay)':<52} {bar['VmRSS'] / 1024:>9.1f} MB")
print(f"{'resident memory, overlay shown':<52} {overlay['VmRSS'] / 1024:>9.1f} MB {'':>14} "
      f"{verdict(bar['VmRSS'] <= overlay['VmRSS']):>7}")
print(f"{'peak memory once the bar was shown':<52} {bar['VmHWM'] / 1024:>9.1f} MB")
print(f"{'peak memory of a run showing only the overlay':<52} {alone['VmHWM'] / 1024:>9.1f} MB {'':>14} "
      f"{verdict(bar['VmHWM'] <= alone['VmHWM'] * 1.02):>7}")
PY
