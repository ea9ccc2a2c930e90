#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Questions at shutdown, measured on the real program inside a running sway session. Prints one JSON line.

usage: measure.py RUNS IDLE_SECONDS

Each run: an editor whose close request opens a "Save changes?" dialog after 1.5 s plus a random part
of a tick (so the question falls anywhere in the 150 ms tick cycle), and an app that never closes, so the
overlay stays after the editor has gone.

- Stepping aside: from the moment the dialog appears in the stand-in (its close request's time in
  requests.log plus the dialog's delay, CLOCK_MONOTONIC) to the bar's first frame: the first commit of
  a layer surface anchored top|left|right (13) holding a buffer, from the program's WAYLAND_DEBUG=client
  log (CLOCK_REALTIME microseconds modulo 2^32, mapped onto CLOCK_MONOTONIC through the offset between
  the two clocks read here).
- Stepping back: from the moment the control socket's "answer ed close" is sent to the first frame of
  the next full overlay (anchored to all edges, 15).
- In the first run only: frames (commits with a new buffer) over IDLE_SECONDS with the bar shown and
  with the overlay shown, and the memory of the process with each face shown: VmRSS at that moment and
  VmHWM (peak) since its start. A second program in a run of its own shows the full overlay only, for
  its peak alone.
"""
import json, os, random, re, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shutdown"))
from measure import Fake, PROGRAM  # noqa: E402

WRAP_US = 2 ** 32
LINE = re.compile(r"^\[\s*(\d+)\.(\d{3})\]\s+(->\s+)?([A-Za-z0-9_]+)@(\d+)\.([A-Za-z0-9_]+)\((.*)\)\s*$")
ARG_OBJECT = re.compile(r"(?:new id )?([A-Za-z0-9_\[\]]+)@(\d+)|nil")
ASK_DELAY_MS = 1500
TICK_MS = 150


def monotonic_minus_realtime_us():
    return (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - time.clock_gettime_ns(time.CLOCK_REALTIME)) // 1000


class CLayerLog:
    """The program's layer surfaces from its WAYLAND_DEBUG log: anchor, and when each first showed a picture."""

    def __init__(self, start_real_us):
        self.start_real_us = start_real_us
        self.offset_us = monotonic_minus_realtime_us()
        self.surface_of_layer = {}  # zwlr_layer_surface_v1 id -> wl_surface id
        self.anchor = {}  # wl_surface id -> anchor
        self.children = {}  # wl_surface id -> its subsurfaces' wl_surface ids
        self.pending, self.has_buffer = {}, set()
        self.first_frame = []  # (monotonic seconds, anchor) per layer surface, in order
        self.shown = set()
        self.frames = []  # monotonic seconds of every commit with a new buffer

    def mono(self, whole, frac):
        stamp_us = int(whole) * 1000 + int(frac)
        real_us = self.start_real_us + (stamp_us - self.start_real_us) % WRAP_US
        return (real_us + self.offset_us) / 1e6

    def complete(self, s):
        return s in self.has_buffer and all(self.complete(c) for c in self.children.get(s, ()))

    def feed(self, line):
        m = LINE.match(line)
        if not m or not m.group(3):
            return
        whole, frac, _, iface, oid, message, args = m.groups()
        oid = int(oid)
        objs = [None if o.group(0) == "nil" else (o.group(1), int(o.group(2))) for o in ARG_OBJECT.finditer(args)]
        if iface == "zwlr_layer_shell_v1" and message == "get_layer_surface":
            # Ids of destroyed objects are reused: a new face's surface may carry an old face's id.
            surface = objs[1][1]
            self.surface_of_layer[objs[0][1]] = surface
            self.shown.discard(surface)
            self.has_buffer.discard(surface)
        elif iface == "wl_compositor" and message == "create_surface":
            self.children.pop(objs[0][1], None)
            self.has_buffer.discard(objs[0][1])
        elif iface == "zwlr_layer_surface_v1" and message == "set_anchor" and oid in self.surface_of_layer:
            self.anchor[self.surface_of_layer[oid]] = int(args.strip())
        elif iface == "wl_subcompositor" and message == "get_subsurface":
            self.children.setdefault(objs[2][1], set()).add(objs[1][1])
        elif iface == "wl_surface" and message == "attach":
            self.pending[oid] = bool(objs) and objs[0] is not None
        elif iface == "wl_surface" and message == "commit":
            attached = self.pending.pop(oid, None)
            if attached:
                self.has_buffer.add(oid)
                self.frames.append(self.mono(whole, frac))
            if oid in self.anchor and oid not in self.shown and self.complete(oid):
                self.shown.add(oid)
                self.first_frame.append((self.mono(whole, frac), self.anchor[oid]))

    def first_after(self, t, anchor):
        return next((f for f, a in self.first_frame if a == anchor and f >= t), None)


def memory(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        key = line.split(":")[0]
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(line.split()[1])
    return out


def start(fake, name):
    env = dict(os.environ, XDG_RUNTIME_DIR=fake.run, KORVANE_INSTANCE_SIGNATURE=fake.signature, WAYLAND_DEBUG="client")
    path = os.path.join(fake.dir, name)
    start_us = time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000
    proc = subprocess.Popen([PROGRAM, "--no-fork"], env=env, stdout=subprocess.DEVNULL, stderr=open(path, "w"))
    return proc, path, start_us


def parse(path, start_us):
    log = CLayerLog(start_us)
    with open(path, errors="replace") as f:
        for line in f:
            log.feed(line)
    return log


def stop(proc):
    # SIGTERM is the program's Cancel.
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_once(idle_s):
    delay_ms = ASK_DELAY_MS + random.randrange(TICK_MS)
    fake = Fake({"requestIdleMs": 1, "apps": [
        {"label": "ed", "child": False, "windows": [{"label": "ed", "address": "0xed1", "class": "org.example.TextEditor",
                                                     "title": "notes.txt - Text Editor", "onClose": "ask",
                                                     "askTitle": "Save changes?", "closeDelayMs": delay_ms}]},
        {"label": "other", "child": False, "onSigterm": "ignore", "windows": [{"class": "other", "onClose": "ignore"}]}]})
    out = {}
    try:
        proc, path, start_us = start(fake, "program.wayland")
        time.sleep(delay_ms / 1000 + 1.0)
        closed = next(t for t, text in fake.requests() if text == "/dispatch closewindow address:0xed1")
        asked = closed + delay_ms / 1000
        if idle_s:
            time.sleep(0.5)
            bar_memory = memory(proc.pid)
            before = parse(path, start_us).frames
            time.sleep(idle_s)
            out["idle_frames_bar"] = len(parse(path, start_us).frames) - len(before)
            out["bar_memory_kb"] = bar_memory
        answered = time.monotonic()
        fake.control("answer ed close")
        time.sleep(1.0)
        if idle_s:
            overlay_memory = memory(proc.pid)
            before = parse(path, start_us).frames
            time.sleep(idle_s)
            out["idle_frames_overlay"] = len(parse(path, start_us).frames) - len(before)
            out["overlay_memory_kb"] = overlay_memory
        stop(proc)
        log = parse(path, start_us)
        bar = log.first_after(asked, 13)
        back = log.first_after(answered, 15)
        if bar is None or back is None:
            raise RuntimeError(f"faces not seen: {log.first_frame} (asked {asked}, answered {answered})")
        out["aside_ms"] = (bar - asked) * 1000
        out["back_ms"] = (back - answered) * 1000
    finally:
        fake.stop()
    return out


def overlay_only_peak():
    fake = Fake({"apps": [{"label": "other", "child": False, "onSigterm": "ignore",
                           "windows": [{"class": "other", "onClose": "ignore"}, {"class": "org.example.TextEditor",
                                                                                 "title": "notes.txt - Text Editor",
                                                                                 "onClose": "ignore"}]}]})
    try:
        proc, _, _ = start(fake, "overlay.wayland")
        time.sleep(2.0)
        m = memory(proc.pid)
        stop(proc)
        return m
    finally:
        fake.stop()


def main():
    runs, idle_s = int(sys.argv[1]), float(sys.argv[2])
    results = [run_once(idle_s if i == 0 else 0) for i in range(runs)]
    aside = [r["aside_ms"] for r in results]
    back = [r["back_ms"] for r in results]
    first = results[0]
    print(json.dumps({
        "runs": runs, "idle_seconds": idle_s,
        "aside_median_ms": statistics.median(aside), "aside_max_ms": max(aside), "aside_ms": [round(a, 1) for a in aside],
        "back_median_ms": statistics.median(back), "back_max_ms": max(back), "back_ms": [round(b, 1) for b in back],
        "idle_frames_bar": first.get("idle_frames_bar"), "idle_frames_overlay": first.get("idle_frames_overlay"),
        "bar_memory_kb": first.get("bar_memory_kb"), "overlay_memory_kb": first.get("overlay_memory_kb"),
        "overlay_only_memory_kb": overlay_only_peak(),
    }))


main()
