#!/usr/bin/env python3
"""Starts one overlay program inside the running headless sway and measures it.

Time to first frame: from just before exec until grim shows a changed picture on every output the
program is expected to cover (polled back to back; each poll costs one grim call per output still
waiting, ~10-30 ms). Peak memory: VmHWM of the process (and its children) from /proc, read after the
picture has settled. Optionally counts frames the program reports ("frame ..." lines) in an idle window.
Prints one JSON line.
"""
import json, os, signal, subprocess, sys, time

def grim(output):
    return subprocess.run(["grim", "-t", "ppm", "-o", output, "-"], capture_output=True, check=True).stdout

def hwm_kb(pid):
    total = 0
    pids = [pid]
    try:
        pids += [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmHWM:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total

def main():
    name, outputs, settle, idle = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3]), float(sys.argv[4])
    cmd = sys.argv[5:]
    bare = {o: grim(o) for o in outputs}
    log = open(os.path.join(os.environ.get("ZORB_SWAY_DIR", "/tmp"), f"bench-{name}.log"), "w+")
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    waiting, first = set(outputs), {}
    deadline = t0 + 20
    while waiting and time.monotonic() < deadline and proc.poll() is None:
        for o in sorted(waiting):
            if grim(o) != bare[o]:
                first[o] = (time.monotonic() - t0) * 1000
        waiting -= set(first)
    time.sleep(settle)
    rss = hwm_kb(proc.pid)
    idle_frames = None
    if idle > 0:
        log.flush()
        before = open(log.name).read().count("\nframe ")
        time.sleep(idle)
        idle_frames = open(log.name).read().count("\nframe ") - before
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    own = {}
    for line in open(log.name):
        parts = line.split()
        if len(parts) == 4 and parts[0] == "frame" and parts[2] == "1":
            own[parts[1]] = float(parts[3])
    print(json.dumps({"name": name, "first_frame_ms": first, "missing": sorted(waiting), "peak_rss_kb": rss,
                      "idle_frames": idle_frames, "self_reported_first_commit_ms": own}))

main()
