#!/bin/sh
# SPDX-License-Identifier: MIT
# Shutdown benchmarks of the real program on a headless sway against the stand-in compositor:
#   1. time from the last app's exit to the exit request, over 20 runs (goal: median <= 250 ms, max <= 320 ms);
#   2. the same at 3000 windows with the stand-in taking 2 ms over every request, the 300 processes ended
#      one after the other, over 5 runs (goal: max <= 320 ms);
#   3. CPU used while waiting 10 s on 100 windows that never close, beside a shell loop that polls the
#      same stand-in every 150 ms with a python3 one-line client (goal: under 0.25% of one core, and a
#      small fraction of the loop's), and beside a minimal C client doing only the one exchange per tick
#      (floor.c; goal: at most 1.5x that floor, and at most 1.3x the same client doing the same re-closes,
#      measured side by side as below);
#      the same with 10 of the 100 windows idle terminals (a shell on a pseudo-terminal each), the program and
#      that floor measured side by side on one processor, 5 rounds of 47 s, about ten re-close periods each, so
#      that a period more or less in the program's window than in the floor's (which starts with each round)
#      moves the ratio by 1 % rather than 7 % (goal: median ratio <= 1.3);
#   4. start to the overlay's first frame and the length of the first round of close requests at 10, 100,
#      1000 and 3000 windows, the stand-in answering at once or after 2 ms, beside a C client that makes the
#      same three start-up queries and commits one frame (goal: first frame <= floor + 150 ms), with the
#      program's peak RSS (goal: <= 25 MiB at 3000 windows);
#   5. the waiting CPU on 100 windows without and with --power-off (a stand-in logind holding a block
#      inhibitor, asked once a second; goal: unchanged within noise, the means less than 0.05% apart);
#   6. time from a click on Cancel to the program's end at a random moment of a re-close round of 3000
#      windows with the stand-in taking 2 ms over every request, over 5 runs (goal: <= 300 ms each).
# Usage: bench/shutdown/run.sh [BUILD_DIR]   (default: build; needs zorbshutdown and fake-korvane built there)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
sway_run="$build/tests/e2e/support/sway-run"
for f in "$build/zorbshutdown" "$build/tests/fakes/fake-korvane" "$build/tests/fakes/fake-app" "$build/bench/shutdown/bench_ipc_floor" \
    "$sway_run"; do
    [ -x "$f" ] || { echo "run.sh: $f not built (cmake --build $build --target zorbshutdown fakecompositor bench_ipc_floor sway-run)" >&2; exit 1; }
done
for tool in sway python3; do
    command -v $tool >/dev/null 2>&1 || { echo "run.sh: $tool missing" >&2; exit 1; }
done

# The measurements run inside a headless sway of their own: this script again, through sway-run.
[ -n "${ZORB_SWAY_DIR:-}" ] || exec "$sway_run" -- "$here/run.sh" "$build"
export ZORB_BUILD="$build"

# CPU figures on a shared machine depend on what else runs; print the load beside them.
load=$(cut -d' ' -f1-3 /proc/loadavg)
latency=$(python3 "$here/measure.py" latency 20)
exit3000=$(python3 "$here/measure.py" exit 5)
cpu=$(python3 "$here/measure.py" cpu 10)
cpu1000=$(python3 "$here/measure.py" cpu 10 1000)
cputerm=$(python3 "$here/measure.py" paired 47 100 10 5)
cpupaired=$(python3 "$here/measure.py" paired 47 100 0 5)
cancel=$(python3 "$here/measure.py" cancel 5)
start=$(python3 "$here/measure.py" start 3)
power=$(python3 "$here/measure.py" power 10)

python3 - "$latency" "$cpu" "$load" "$(nproc)" "$cancel" "$start" "$exit3000" "$cpu1000" "$power" "$cputerm" "$cpupaired" <<'PY'
import json, sys
lat, cpu, cancel, start = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[5]), json.loads(sys.argv[6])
ex, cpu1000, power = json.loads(sys.argv[7]), json.loads(sys.argv[8]), json.loads(sys.argv[9])
cputerm, cpupaired = json.loads(sys.argv[10]), json.loads(sys.argv[11])
print(f"load average at start: {sys.argv[3]} on {sys.argv[4]} cores")
def verdict(ok):
    return "ok" if ok else "MISSED"
print(f"{'measure':<52} {'value':>12} {'goal':>14} {'':>7}")
print(f"{'last app exit -> exit request, median of ' + str(lat['runs']):<52} {lat['median_ms']:>9.0f} ms {'<= 250 ms':>14} "
      f"{verdict(lat['median_ms'] <= 250):>7}")
print(f"{'last app exit -> exit request, max':<52} {lat['max_ms']:>9.0f} ms {'<= 320 ms':>14} {verdict(lat['max_ms'] <= 320):>7}")
print(f"{'  (min ' + format(lat['min_ms'], '.0f') + ' ms; all: ' + ' '.join(str(round(s)) for s in sorted(lat['samples_ms'])) + ')'}")
print(f"{'3000 windows at 2 ms: last app exit -> exit request, max of ' + str(ex['runs']):<52} {ex['max_ms']:>9.0f} ms {'<= 320 ms':>14} "
      f"{verdict(ex['max_ms'] <= 320):>7}")
print(f"{'  (median ' + format(ex['median_ms'], '.0f') + ' ms; all: ' + ' '.join(str(round(s)) for s in ex['samples_ms']) + ')'}")
ours, loop = cpu["program_cpu_percent"], cpu["shell_loop_cpu_percent"]
print(f"{'CPU waiting on 100 windows, ' + str(cpu['seconds']) + ' s (schedstat)':<52} {ours:>10.3f} % {'< 0.25 %':>14} {verdict(ours < 0.25):>7}")
print(f"{'  same from utime+stime (10 ms ticks)':<52} {cpu['program_stat_percent']:>10.3f} %")
print(f"{'  refreshes in the window':<52} {cpu['refreshes']:>12}")
floor, reclose = cpu["floor_cpu_percent"], cpu["floor_reclose_cpu_percent"]
print(f"{'minimal C client, one exchange every 150 ms':<52} {floor:>10.3f} %")
print(f"{'ours / C floor':<52} {ours / floor if floor else float('nan'):>12.2f} {'<= 1.5':>14} "
      f"{verdict(floor and ours / floor <= 1.5):>7}")
print(f"{'  the same C client + re-closing 100 windows / 31 ticks':<52} {reclose:>10.3f} %")
print(f"{'ours / that floor, measured after ours':<52} {ours / reclose if reclose else float('nan'):>12.2f}")
print(f"{'ours / that floor beside it, one processor':<52} {cpupaired['median_ratio']:>12.2f} {'<= 1.3':>14} "
      f"{verdict(cpupaired['median_ratio'] <= 1.3):>7}")
print(f"{'  (rounds: ' + ' '.join(format(r, '.2f') for r in cpupaired['ratios']) + ')'}")
term = sorted(cputerm["program_cpu_percent"])[len(cputerm["program_cpu_percent"]) // 2]
print(f"{'CPU waiting on 100 windows, 10 idle terminals, median':<52} {term:>10.3f} %")
print(f"{'ours / the re-close floor beside it, one processor':<52} {cputerm['median_ratio']:>12.2f} {'<= 1.3':>14} "
      f"{verdict(cputerm['median_ratio'] <= 1.3):>7}")
print(f"{'  (rounds: ' + ' '.join(format(r, '.2f') for r in cputerm['ratios']) + ')'}")
big, bigfloor = cpu1000["program_cpu_percent"], cpu1000["floor_reclose_cpu_percent"]
print(f"{'CPU waiting on 1000 windows, ' + str(cpu1000['seconds']) + ' s (schedstat)':<52} {big:>10.3f} %")
print(f"{'  the C client + re-closing 1000 windows / 31 ticks':<52} {bigfloor:>10.3f} %")
print(f"{'ours / that floor at 1000 windows':<52} {big / bigfloor if bigfloor else float('nan'):>12.2f} {'<= 1.3':>14} "
      f"{verdict(bigfloor and big / bigfloor <= 1.3):>7}")
print(f"{'shell loop + python3 one-line client, every 150 ms':<52} {loop:>10.3f} %")
print(f"{'ours / shell loop':<52} {ours / loop if loop else float('nan'):>12.4f} {'small':>14}")
plain, off = power["without_cpu_percent"], power["power_off_cpu_percent"]
difference = sum(off) / len(off) - sum(plain) / len(plain)
print(f"{'CPU waiting, without --power-off (' + str(len(plain)) + ' runs)':<52} {' '.join(format(p, '.3f') for p in plain):>10} %")
print(f"{'CPU waiting, --power-off, one inhibitor held':<52} {' '.join(format(p, '.3f') for p in off):>10} %")
print(f"{'  difference of the means':<52} {difference:>10.3f} % {'< 0.05 %':>14} {verdict(abs(difference) < 0.05):>7}")
print(f"{'  inhibitor questions to logind':<52} {power['inhibitor_questions']:>12}")
print(f"{'Cancel during a round of 3000 windows at 2 ms, max of ' + str(cancel['runs']):<52} {cancel['max_ms']:>9.0f} ms {'<= 300 ms':>14} "
      f"{verdict(cancel['max_ms'] <= 300):>7}")
print(f"{'  (all: ' + ' '.join(str(round(s)) for s in cancel['samples_ms']) + ' ms; seconds into the round: ' + ' '.join(str(p) for p in cancel['seconds_into_round']) + ')'}")
print(f"start, median of {start['rows'][0]['runs']}: {'windows':>7} {'ms/req':>6} {'first frame':>11} {'floor':>6} {'+':>6} "
      f"{'1st close':>9} {'round':>8} {'peak RSS':>9}")
for r in start["rows"]:
    over = r["first_frame_ms"] - r["floor_ms"]
    print(f"{'':<21}{r['windows']:>7} {r['delay_ms']:>6} {r['first_frame_ms']:>8.0f} ms {r['floor_ms']:>6.0f} {over:>6.0f} "
          f"{r['first_close_ms']:>6.0f} ms {r['round_ms']:>5.0f} ms {r['peak_rss_kb'] / 1024:>5.1f} MiB"
          f"  {verdict(over <= 150)}{'' if r['windows'] != 3000 else ', RSS ' + verdict(r['peak_rss_kb'] <= 25 * 1024)}")
PY
