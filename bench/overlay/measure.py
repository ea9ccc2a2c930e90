#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Starts one overlay program inside the running headless sway and measures it. Prints one JSON line.

usage: measure.py NAME OUTPUTS RUNS IDLE_SECONDS COMMAND [ARGS...]

Time to first frame, the same way for every program: each run is started with WAYLAND_DEBUG=client, and
libwayland writes every request with a timestamp before it is sent. Per layer surface, the first frame is
the first wl_surface.commit of that surface that has a buffer attached (now or before) while every
subsurface it has by then has committed a buffer too (a synchronized subsurface shows with its parent's
commit). libwayland's stamps are CLOCK_REALTIME microseconds modulo 2^32, printed as ms; the reference is
the same clock read just before the program is started, so the figure covers exec, dynamic linking,
connecting, layout, painting and the commit. The median over RUNS runs is reported per output.

Peak memory: VmHWM of the process (and its children) from /proc, read after the picture has settled, with
the resident anonymous, file-backed and shared-memory parts at that moment; medians over the runs. Coverage: one grim picture per expected output once settled, compared with the bare
output. Idle: in the first run, the frames (commits with a new buffer) sent over IDLE_SECONDS once settled.
"""
import json, os, re, signal, statistics, subprocess, sys, time

# How long after the start the picture counts as settled; a caller that waits for a later frame sets it.
SETTLE_S = float(os.environ.get("BENCH_SETTLE_S", "1.0"))
WRAP_US = 2 ** 32
LINE = re.compile(r"^\[\s*(\d+)\.(\d{3})\]\s+(->\s+)?([A-Za-z0-9_]+)@(\d+)\.([A-Za-z0-9_]+)\((.*)\)\s*$")
ARG_OBJECT = re.compile(r"(?:new id )?([A-Za-z0-9_\[\]]+)@(\d+)|nil")


def realtime_us():
    return time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000


def grim(output):
    return subprocess.run(["grim", "-t", "ppm", "-o", output, "-"], capture_output=True, check=True).stdout


def memory_kb(pid):
    """VmHWM and the current RssAnon, RssFile, RssShmem, summed over the process and its children."""
    total = {"VmHWM": 0, "RssAnon": 0, "RssFile": 0, "RssShmem": 0}
    pids = [pid]
    try:
        pids += [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                key = line.split(":")[0]
                if key in total:
                    total[key] += int(line.split()[1])
        except OSError:
            pass
    return total


def objects(args):
    """The object arguments of one logged call, in order: ("iface", id) or None for nil."""
    found = []
    for m in ARG_OBJECT.finditer(args):
        found.append(None if m.group(0) == "nil" else (m.group(1), int(m.group(2))))
    return found


class CProtocolLog:
    """Follows one client's WAYLAND_DEBUG log: layer surfaces, their outputs and subsurfaces, buffers."""

    def __init__(self, start_us):
        self.start_us = start_us
        self.layer_surfaces = {}  # wl_surface id -> wl_output id or None
        self.output_names = {}  # wl_output id -> name
        self.xdg_outputs = {}  # zxdg_output_v1 id -> wl_output id
        self.entered = {}  # wl_surface id -> the first wl_output it entered
        self.children = {}  # wl_surface id -> set of child wl_surface ids
        self.pending = {}  # wl_surface id -> a buffer attached since its last commit (True) or detached (False)
        self.has_buffer = set()  # wl_surface ids whose committed state holds a buffer
        self.first_frame_ms = {}  # layer wl_surface id -> ms after start
        self.frames = []  # (ms after start, wl_surface id) of every commit with a new buffer

    def ms(self, whole_ms, frac):
        stamp_us = int(whole_ms) * 1000 + int(frac)
        return ((stamp_us - self.start_us) % WRAP_US) / 1000.0

    def feed(self, line):
        m = LINE.match(line)
        if not m:
            return
        whole, frac, request, iface, oid, message, args = m.groups()
        oid = int(oid)
        if not request:
            if iface == "wl_output" and message == "name":
                self.output_names[oid] = args.strip().strip('"')
            elif iface == "zxdg_output_v1" and message == "name" and oid in self.xdg_outputs:
                self.output_names.setdefault(self.xdg_outputs[oid], args.strip().strip('"'))
            elif iface == "wl_surface" and message == "enter":
                objs = objects(args)
                if objs and objs[0]:
                    self.entered.setdefault(oid, objs[0][1])
            return
        objs = objects(args)
        if iface == "zwlr_layer_shell_v1" and message == "get_layer_surface" and len(objs) >= 3:
            self.layer_surfaces[objs[1][1]] = objs[2][1] if objs[2] else None
        elif iface == "zxdg_output_manager_v1" and message == "get_xdg_output" and len(objs) >= 2:
            self.xdg_outputs[objs[0][1]] = objs[1][1]
        elif iface == "wl_subcompositor" and message == "get_subsurface" and len(objs) >= 3:
            self.children.setdefault(objs[2][1], set()).add(objs[1][1])
        elif iface == "wl_surface" and message == "attach":
            self.pending[oid] = bool(objs) and objs[0] is not None
        elif iface == "wl_surface" and message == "commit":
            attached = self.pending.pop(oid, None)
            if attached is True:
                self.has_buffer.add(oid)
                self.frames.append((self.ms(whole, frac), oid))
            elif attached is False:
                self.has_buffer.discard(oid)
            if oid in self.layer_surfaces and oid not in self.first_frame_ms and self.complete(oid):
                self.first_frame_ms[oid] = self.ms(whole, frac)

    def complete(self, surface):
        return surface in self.has_buffer and all(self.complete(c) for c in self.children.get(surface, ()))

    def label(self, surface):
        # A surface left to the compositor's choice of output is named after the output it entered.
        output = self.layer_surfaces[surface]
        if output is None:
            output = self.entered.get(surface)
        if output is None:
            return "(unknown output)"
        return self.output_names.get(output, f"wl_output@{output}")

    def first_frames(self):
        return {self.label(s): t for s, t in self.first_frame_ms.items()}


def run_once(name, cmd, outputs, idle_s, index):
    log_dir = os.environ.get("ZORB_SWAY_DIR", "/tmp")
    out = open(os.path.join(log_dir, f"bench-{name}-{index}.log"), "w")
    debug_path = os.path.join(log_dir, f"bench-{name}-{index}.wayland")
    debug = open(debug_path, "w")
    env = dict(os.environ, WAYLAND_DEBUG="client")
    start_us = realtime_us()
    proc = subprocess.Popen(cmd, stdout=out, stderr=debug, env=env, start_new_session=True)
    time.sleep(SETTLE_S)
    memory = memory_kb(proc.pid)
    alive = proc.poll() is None
    idle_from_ms = None
    if idle_s > 0 and alive:
        idle_from_ms = (realtime_us() - start_us) / 1000.0
        time.sleep(idle_s)
    shots = {o: grim(o) for o in outputs} if alive else {}
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    debug.close()
    out.close()

    log = CProtocolLog(start_us)
    with open(debug_path, errors="replace") as f:
        for line in f:
            log.feed(line)
    idle_frames = None
    if idle_from_ms is not None:
        idle_frames = sum(1 for t, _ in log.frames if idle_from_ms <= t < idle_from_ms + idle_s * 1000)
    return {"first": log.first_frames(), "memory": memory, "idle": idle_frames, "shots": shots}


def main():
    name, outputs, runs, idle_s = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3]), float(sys.argv[4])
    cmd = sys.argv[5:]
    bare = {o: grim(o) for o in outputs}
    results = [run_once(name, cmd, outputs, idle_s if i == 0 else 0, i) for i in range(runs)]

    per_output = {}
    for r in results:
        for label, ms in r["first"].items():
            per_output.setdefault(label, []).append(ms)
    covered = sorted(o for o in outputs if any(r["shots"].get(o, bare[o]) != bare[o] for r in results))
    print(json.dumps({
        "name": name,
        "runs": runs,
        "first_frame_ms": {k: statistics.median(v) for k, v in sorted(per_output.items())},
        "first_frame_runs": {k: len(v) for k, v in per_output.items()},
        "covered": covered,
        "expected": outputs,
        "peak_rss_kb": statistics.median(r["memory"]["VmHWM"] for r in results),
        "rss_split_kb": {k: statistics.median(r["memory"][k] for r in results) for k in ("RssAnon", "RssFile", "RssShmem")},
        "idle_frames": results[0]["idle"],
    }))


if __name__ == "__main__":
    main()
