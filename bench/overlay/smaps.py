#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where a program's resident memory goes at its peak: starts COMMAND, reads /proc/PID/smaps every 20 ms for
SECONDS, and prints the reading with the most resident memory, grouped by what is mapped (each library and
file, [heap], [stack], anonymous mappings, shared memory), largest first, with the threads it had then. Its
children (a lookup helper, say) are read the same way and their own peak is printed after.

usage: smaps.py SECONDS COMMAND [ARGS...]
"""
import collections, os, subprocess, sys, time


def reading(pid):
    """{mapping: {"Rss": kB, "Anonymous": kB, "Shmem": kB}} of one process, and its thread count."""
    groups = collections.defaultdict(lambda: collections.Counter())
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if "-" in parts[0] and not parts[0].endswith(":"):
                    path = parts[5] if len(parts) > 5 else ""
                    if path.startswith("/memfd:") or path.startswith("/dev/shm") or "zorbtoolkit-shm" in path:
                        name = "[shm buffers]"
                    elif path == "":
                        name = "[anonymous]"
                    else:
                        name = path
                elif parts[0] in ("Rss:", "Anonymous:", "Shared_Clean:", "Private_Clean:", "Private_Dirty:"):
                    groups[name][parts[0][:-1]] += int(parts[1])
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None, 0
    return groups, threads


def children(pid):
    try:
        return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        return []


def show(title, groups, threads):
    total = sum(g["Rss"] for g in groups.values())
    anon = sum(g["Anonymous"] for g in groups.values())
    print(f"{title}: Rss {total / 1024:.1f} MiB (anonymous {anon / 1024:.1f}), {threads} thread(s)")
    for name, g in sorted(groups.items(), key=lambda kv: -kv[1]["Rss"]):
        if g["Rss"] < 64:
            continue
        print(f"  {g['Rss'] / 1024:7.2f} MiB  (anon {g['Anonymous'] / 1024:5.2f}, dirty {g['Private_Dirty'] / 1024:5.2f})  {name}")
    rest = sum(g["Rss"] for g in groups.values() if g["Rss"] < 64)
    print(f"  {rest / 1024:7.2f} MiB  in mappings of less than 64 kB each")


def main():
    seconds, command = float(sys.argv[1]), sys.argv[2:]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    best, best_threads, best_total = None, 0, -1
    child_best, child_threads, child_total, child_cmd = None, 0, -1, ""
    until = time.monotonic() + seconds
    while time.monotonic() < until and proc.poll() is None:
        groups, threads = reading(proc.pid)
        if groups:
            total = sum(g["Rss"] for g in groups.values())
            if total > best_total:
                best, best_threads, best_total = groups, threads, total
        for child in children(proc.pid):
            groups, threads = reading(child)
            if groups:
                total = sum(g["Rss"] for g in groups.values())
                if total > child_total:
                    child_best, child_threads, child_total = groups, threads, total
                    try:
                        child_cmd = open(f"/proc/{child}/cmdline").read().replace("\0", " ").strip()
                    except OSError:
                        pass
        time.sleep(0.02)
    try:
        status = open(f"/proc/{proc.pid}/status").read()
        hwm = next(l for l in status.splitlines() if l.startswith("VmHWM")).split()[1]
    except (OSError, StopIteration):
        hwm = "?"
    proc.terminate()
    proc.wait()
    print(f"VmHWM {int(hwm) / 1024:.1f} MiB" if hwm != "?" else "VmHWM ?")
    if best:
        show("the program at its largest reading", best, best_threads)
    if child_best:
        show(f"its largest child ({child_cmd})", child_best, child_threads)


if __name__ == "__main__":
    main()
