#!/bin/sh
# SPDX-License-Identifier: MIT
# Overlay benchmark: our toolkit (toolkit-demo showing the shutdown overlay layout with 20 rows) against
# wlogout (a full-screen GTK layer-shell menu) and swaynag (sway's own bar), one after the other in one
# headless sway with two 1920x1080 outputs. Every program is measured the same way (measure.py): time to
# the first frame per layer surface from its own WAYLAND_DEBUG log against the clock read just before
# exec, peak resident memory, whether its picture reached the outputs, and frames sent while idle.
# Usage: bench/overlay/run.sh [BUILD_DIR] [RUNS]   (default: build, 7; needs toolkit-demo built there; the program's
# own rows, with and without icons, when zorbshutdown and the stand-in are built there too)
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
# The program itself over the stand-in compositor with 20 windows: with no desktop entries (rows show classes),
# and with an entry and an icon for each, PNG files of the icon's size (what themes mostly hold) or SVG ones.
# The icons come after the first frame. A countdown that changes at 1 s makes every variant draw a second
# frame (as any shutdown does once a row changes) before its memory is read at 1.5 s.
fake="$build/tests/fakes/fake-korvane"
program="$build/zorbshutdown"
if [ -x "$fake" ] && [ -x "$program" ]; then
    work=$(mktemp -d)
    mkdir -m 0700 "$work/run"
    python3 - "$work" "$root/tests/fakes/desktop/icons/hicolor" <<'PY'
import json, os, shutil, struct, sys, zlib
work, hicolor = sys.argv[1], sys.argv[2]
svgs = sorted(os.listdir(f"{hicolor}/scalable/apps"))
apps = [{"label": f"app{i:02}", "child": False, "windows": [{"class": f"org.example.App{i:02}", "title": f"Document {i}", "onClose": "ignore"}]}
        for i in range(1, 21)]
json.dump({"signature": "bench_1_1", "outputs": ["HEADLESS-1", "HEADLESS-2"], "apps": apps}, open(f"{work}/scenario.json", "w"))

def png(path, side, rgb):
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * side for _ in range(side))
    head = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

for kind in ("png", "svg"):
    share = f"{work}/{kind}"
    os.makedirs(f"{share}/applications")
    theme = f"{share}/icons/hicolor"
    dirs = ["32x32/apps", "64x64/apps"] if kind == "png" else ["scalable/apps"]
    for d in dirs:
        os.makedirs(f"{theme}/{d}")
    groups = "".join(f"\n[{d}]\nSize={d.split('x')[0]}\nType=Fixed\n" for d in dirs) if kind == "png" else \
        "\n[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n"
    open(f"{theme}/index.theme", "w").write(f"[Icon Theme]\nName=Hicolor\nDirectories={','.join(dirs)}\n{groups}")
    for i in range(1, 21):
        open(f"{share}/applications/org.example.App{i:02}.desktop", "w").write(
            f"[Desktop Entry]\nType=Application\nExec=true\nName=Application {i}\nIcon=bench-app{i:02}\n")
        if kind == "png":
            for d in dirs:
                png(f"{theme}/{d}/bench-app{i:02}.png", int(d.split("x")[0]), (40 + 10 * i, 120, 200 - 5 * i))
        else:
            shutil.copy(f"{hicolor}/scalable/apps/{svgs[i % len(svgs)]}", f"{theme}/scalable/apps/bench-app{i:02}.svg")
os.makedirs(f"{work}/none")
PY
    XDG_RUNTIME_DIR="$work/run" "$fake" --scenario "$work/scenario.json" --record "$work/rec" > "$work/fake.log" 2>&1 &
    fake_pid=$!
    for _ in $(seq 200); do [ -e "$work/rec/ready" ] && break; sleep 0.05; done
    # ZORB_BASELINE names another build of the program (an older one, say) to measure the same way, without icons.
    for variant in none png svg ${ZORB_BASELINE:+baseline}; do
        binary=$program data=$variant
        [ "$variant" = baseline ] && binary=$ZORB_BASELINE data=none
        BENCH_SETTLE_S=1.5 python3 "$here/measure.py" "zorbshutdown-$variant" "$both" "$runs" 0 env XDG_RUNTIME_DIR="$work/run" \
            KORVANE_INSTANCE_SIGNATURE=bench_1_1 XDG_DATA_HOME="$work/none" XDG_DATA_DIRS="$work/$data" \
            "$binary" --no-fork --dry-run --config /dev/null --force-after 86400 >> "$results"
    done
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
    rm -rf "$work"
fi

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
named = {r["name"]: r for r in rows}
for kind in ("png", "svg"):
    a, b = named.get("zorbshutdown-baseline", named.get("zorbshutdown-none")), named.get(f"zorbshutdown-{kind}")
    if a and b and a["first_frame_ms"] and b["first_frame_ms"]:
        print(f"{kind} icons / {a['name'].split('-')[1]}: memory {b['peak_rss_kb'] / a['peak_rss_kb']:.2f}, first frame on every output "
              f"{max(b['first_frame_ms'].values()) / max(a['first_frame_ms'].values()):.2f} (goal: <= 1.10 each)")
for peer in (r for r in rows if not r["name"].startswith("zorb")):
    if not ours["first_frame_ms"] or not peer["first_frame_ms"]:
        continue
    # Ours has to cover every output; the peer only the ones it draws on.
    print(f"ours / {peer['name']}: memory {ours['peak_rss_kb'] / peer['peak_rss_kb']:.2f}, first frame on every output "
          f"{max(ours['first_frame_ms'].values()) / max(peer['first_frame_ms'].values()):.2f}, on the first "
          f"{min(ours['first_frame_ms'].values()) / min(peer['first_frame_ms'].values()):.2f}"
          + (" (goal vs wlogout: <= 0.5 each)" if peer["name"] == "wlogout" else ""))
PY
rm -f "$results"
