#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shutdown benchmarks of zorbshutdown against the stand-in compositor, inside a running sway session.

latency RUNS   Time from the last app's exit to the compositor's exit request. One app per run; the
               stand-in ends it (control exitApp) at a random moment of the tick cycle; its end is the
               moment /proc shows it a zombie or gone (polled every 0.5 ms, CLOCK_MONOTONIC); the exit
               request's arrival is the time stamp in the stand-in's requests.log (same clock).
exit RUNS      The same at 3000 windows (300 processes x 10) with the stand-in taking 2 ms over every request:
               once the first round is out, the stand-in ends the 300 processes one after the other (control
               exitApp); from the last one's end to the exit request.
cpu SECONDS [N [T [H]]] CPU used while waiting on N (default 100) windows that never close (25 a process; they
               ignore close requests and SIGTERM; T of them terminals of one window each, a shell idle on a
               pseudo-terminal; with H 1, each running a job that holds it): on-CPU time of every thread from /proc/PID/task/*/schedstat
               (nanoseconds), and utime+stime from /proc/PID/stat. Beside it, the same stand-in polled by
               a shell loop running a python3 one-line client for "j/clients" every 150 ms (its own and its
               children's utime+stime), and the floor: a minimal C client (floor.c) doing only the one
               "j/clients" exchange per 150 ms tick, then the same adding the re-close of the
               N windows every 31st tick, each measured by schedstat like the program.
paired SECONDS [N [T [ROUNDS [SHARED]]]] The waiting CPU of `cpu`, with the floor that adds the re-close measured at
               the same time as the program, against the same stand-in, over the same SECONDS, ROUNDS (default 5)
               times: both then see the same machine, so the ratio is not at the mercy of what else ran
               between two measurements taken one after the other. With SHARED 1 (the default) both run on
               one processor, the same cache, clock and neighbours for each; 0 leaves them to the scheduler.
               Prints each round's figures and the median ratio.
power SECONDS  The program's CPU while waiting on 100 windows, without and with --power-off (against the
               stand-in logind on a private system bus, tests/fakes/logind, listing one block inhibitor that
               it asks for once a second), alternately, twice each.
cancel RUNS    Time from a click on Cancel to the program's end while a re-close round of 3000 windows
               (300 processes x 10) goes on with the stand-in taking 2 ms over every request: the click
               (a virtual pointer, zvpointer) comes at a random moment of the round; the time runs from
               just before the click is sent to the moment /proc shows the program ended.
start RUNS     Start to the overlay's first frame, and the first round of close requests, at 10, 100, 1000 and
               3000 windows (10 a process; they ignore close requests and SIGTERM), with the stand-in answering
               at once and taking 2 ms over every request. The first frame is read from WAYLAND_DEBUG as
               bench/overlay reads it (the first commit of the layer surface with all its buffers, against
               the clock read just before exec); the round runs from the first close request to the last of
               it in the stand-in's requests.log. Beside it the floor: a C client (frame_floor.c) making the
               three start-up queries and committing one full-screen frame, measured the same way. Also the
               program's peak RSS (VmHWM) once the round is over. Median of RUNS runs each.
Each prints one JSON line.
"""
import json, os, random, signal, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "overlay"))
from measure import CProtocolLog, memory_kb, realtime_us  # noqa: E402  (bench/overlay's reader of WAYLAND_DEBUG)

BUILD = os.environ["ZORB_BUILD"]
PROGRAM = os.path.join(BUILD, "zorbshutdown")
FAKE = os.path.join(BUILD, "tests", "fakes", "fake-korvane")
FLOOR = os.path.join(BUILD, "bench", "shutdown", "bench_ipc_floor")
FRAME_FLOOR = os.path.join(BUILD, "bench", "shutdown", "bench_frame_floor")
POINTER = os.path.join(BUILD, "tests", "e2e", "support", "zvpointer")
TCK = os.sysconf("SC_CLK_TCK")


class Fake:
    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="zorbbench.")
        self.run, self.rec = os.path.join(self.dir, "run"), os.path.join(self.dir, "rec")
        os.mkdir(self.run, 0o700)
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.run)
        self.log = open(os.path.join(self.dir, "stand-in.log"), "w")
        self.proc = subprocess.Popen([FAKE, "--scenario", path, "--record", self.rec], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.signature = scenario.get("signature", "fake_1_1")
        # A thousand processes take a while to start on a busy machine.
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.rec, "ready")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("stand-in did not come up: " + open(self.log.name).read())
            time.sleep(0.01)

    def control(self, command):
        s = socket.socket(socket.AF_UNIX)
        s.connect(os.path.join(self.rec, "control.sock"))
        s.sendall(command.encode() + b"\n")
        reply = s.recv(999).decode().strip()
        s.close()
        if reply != "ok":
            raise RuntimeError(f"control {command}: {reply}")

    def app_pid(self, label):
        for line in open(os.path.join(self.rec, "signals.log")):
            parts = line.split()
            if len(parts) >= 3 and parts[0] == label and parts[2] == "START":
                return int(parts[1])
        raise RuntimeError(f"no START for {label}")

    def requests(self):
        out = []
        for line in open(os.path.join(self.rec, "requests.log")):
            stamp, _, text = line.rstrip("\n").partition(" ")
            out.append((float(stamp), text))
        return out

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


def start_program(fake, logname, args=(), extra_env=None):
    env = dict(os.environ, XDG_RUNTIME_DIR=fake.run, KORVANE_INSTANCE_SIGNATURE=fake.signature, **(extra_env or {}))
    log = open(os.path.join(fake.dir, logname), "w+")
    # As users run it: the default log threshold still shows the toolkit's "first frame" line.
    proc = subprocess.Popen([PROGRAM, "--no-fork", *args], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 15
    while "first frame on" not in open(log.name).read():
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("no overlay: " + open(log.name).read())
        time.sleep(0.01)
    return proc


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except OSError:
        return True


def exit_request_after(fake, prog, gone, timeout):
    """Milliseconds from `gone` (CLOCK_MONOTONIC) to the exit request in the stand-in's log, once the program has ended."""
    prog.wait(timeout)
    exits = [t for t, text in fake.requests() if text == "/dispatch exit"]
    if not exits:
        raise RuntimeError("no exit request")
    return (exits[0] - gone) * 1000


def latency(runs):
    samples = []
    for _ in range(runs):
        # The stand-in ends a request after requestIdleMs of silence, as our client never half-closes;
        # 1 ms keeps that wait, which is no part of the program's latency, out of the figure.
        fake = Fake({"requestIdleMs": 1,
                     "apps": [{"label": "ed", "child": False, "onSigterm": "ignore",
                               "windows": [{"class": "ed", "onClose": "ignore"}]}]})
        try:
            prog = start_program(fake, "program.log")
            pid = fake.app_pid("ed")
            # A random phase against the 150 ms tick.
            time.sleep(0.3 + random.random() * 0.3)
            fake.control("exitApp ed")
            while not ended(pid):
                time.sleep(0.0005)
            samples.append(exit_request_after(fake, prog, time.monotonic(), 15))
        finally:
            fake.stop()
    return {"runs": runs, "median_ms": statistics.median(samples), "max_ms": max(samples), "min_ms": min(samples),
            "samples_ms": [round(s, 1) for s in samples]}


def exit_latency(runs):
    samples = []
    for _ in range(runs):
        fake = Fake({"requestIdleMs": 0,
                     "apps": [{"label": f"p{i}", "child": False, "onSigterm": "ignore",
                               "windows": [{"class": f"p{i}", "title": f"Document {i}.{w}", "onClose": "ignore"} for w in range(10)]}
                              for i in range(300)]})
        try:
            fake.control('fault {"delayMs": 2}')
            pids = [fake.app_pid(f"p{i}") for i in range(300)]
            prog = start_program(fake, "program.log")
            # Well after the first round: every window had its close request.
            while sum(1 for _, text in fake.requests() if text.startswith("/dispatch closewindow")) < 3000:
                time.sleep(0.05)
            time.sleep(0.3 + random.random() * 0.3)
            for i in range(300):
                fake.control(f"exitApp p{i}")
            remaining = pids
            while remaining:
                remaining = [p for p in remaining if not ended(p)]
                if remaining:
                    time.sleep(0.0005)
            samples.append(exit_request_after(fake, prog, time.monotonic(), 30))
        finally:
            fake.stop()
    return {"runs": runs, "median_ms": statistics.median(samples), "max_ms": max(samples), "samples_ms": [round(s, 1) for s in samples]}


def schedstat_ns(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def stat_ticks(pid, children=False):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    # Fields after the command name: utime is the 12th, stime 13th, cutime 14th, cstime 15th.
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks


def busy_windows(n, terminals=0, held=0):
    """n windows that never close, 25 a process; with `terminals`, that many of them are instead terminals of one
    window each, a shell idle at its prompt on a pseudo-terminal (which is closed as any window), or with `held`,
    running a job typed at its prompt (which holds it, and is looked at on every refresh)."""
    apps = [{"label": f"busy{i}", "child": False, "onSigterm": "ignore",
             "windows": [{"class": f"busy{i}", "title": f"document {i}.{w}", "onClose": "ignore"} for w in range(25)]}
            for i in range((n - terminals) // 25)]
    left = (n - terminals) % 25
    if left:
        apps.append({"label": "rest", "child": False, "onSigterm": "ignore",
                     "windows": [{"class": "rest", "title": f"document {w}", "onClose": "ignore"} for w in range(left)]})
    apps += [{"label": f"term{i}", "child": False, "onSigterm": "ignore", "terminal": "sleep 100000" if held else "",
              "windows": [{"class": "foot", "title": f"~ {i}", "onClose": "ignore"}]} for i in range(terminals)]
    return {"apps": apps}

ONE_LINE_CLIENT = ("import socket,sys;s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);s.sendall(b'j/clients');"
                   "s.shutdown(socket.SHUT_WR);b=b''\nwhile True:\n d=s.recv(8192)\n if not d: break\n b+=d")


def wait_first_round(fake, closes):
    """The waiting starts once every window has had its first close request (the first round goes out over the
    loop's passes after the overlay shows, at the stand-in's pace; a terminal held by its job gets none): a
    minute at most."""
    deadline = time.monotonic() + 60
    while sum(1 for _, text in fake.requests() if text.startswith("/dispatch closewindow")) < closes:
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)


def cpu(seconds, windows=100, terminals=0, held=0):
    fake = Fake(busy_windows(windows, terminals, held))
    try:
        prog = start_program(fake, "program.log")
        wait_first_round(fake, windows - terminals)
        time.sleep(1)
        requests_before = len(fake.requests())
        ns0, t0, w0 = schedstat_ns(prog.pid), stat_ticks(prog.pid), time.monotonic()
        time.sleep(seconds)
        ns1, t1, w1 = schedstat_ns(prog.pid), stat_ticks(prog.pid), time.monotonic()
        refreshes = sum(1 for _, text in fake.requests()[requests_before:] if text == "j/clients")
        prog.send_signal(signal.SIGTERM)
        prog.wait(5)

        sock = os.path.join(fake.run, "zorb", fake.signature, ".socket.sock")
        floors = {}
        for name, extra in (("floor", []), ("floor_reclose", [str(windows)])):
            floor = subprocess.Popen([FLOOR, sock, str(seconds + 3)] + extra)
            time.sleep(1)
            f0, fw0 = schedstat_ns(floor.pid), time.monotonic()
            time.sleep(seconds)
            floors[name + "_cpu_percent"] = (schedstat_ns(floor.pid) - f0) / 1e9 / (time.monotonic() - fw0) * 100
            floor.kill()
            floor.wait()

        loop = subprocess.Popen(["sh", "-c", 'while :; do python3 -c "$0" "$1"; sleep 0.15; done', ONE_LINE_CLIENT, sock],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(1)
        l0, lw0 = stat_ticks(loop.pid, children=True), time.monotonic()
        time.sleep(seconds)
        l1, lw1 = stat_ticks(loop.pid, children=True), time.monotonic()
        os.killpg(loop.pid, signal.SIGKILL)
        loop.wait()
    finally:
        fake.stop()
    wall = w1 - w0
    return {"seconds": round(wall, 2), "windows": windows, "terminals": terminals, "held": held, "refreshes": refreshes,
            "program_cpu_percent": (ns1 - ns0) / 1e9 / wall * 100,
            "program_stat_percent": (t1 - t0) / TCK / wall * 100,
            **floors,
            "shell_loop_cpu_percent": (l1 - l0) / TCK / (lw1 - lw0) * 100}


def paired(seconds, windows=100, terminals=10, rounds=5, shared=1):
    fake = Fake(busy_windows(windows, terminals))
    try:
        prog = start_program(fake, "program.log")
        wait_first_round(fake, windows - terminals)
        sock = os.path.join(fake.run, "zorb", fake.signature, ".socket.sock")
        program, floor_reclose = [], []
        # Both on one processor: the same cache, clock and neighbours for each, where two processors of a
        # shared machine can differ by more than the figure's margin.
        shared_cpu = {max(os.sched_getaffinity(0))} if shared else None
        if shared_cpu:
            os.sched_setaffinity(prog.pid, shared_cpu)
        for _ in range(rounds):
            floor = subprocess.Popen([FLOOR, sock, str(seconds + 3), str(windows)])
            if shared_cpu:
                os.sched_setaffinity(floor.pid, shared_cpu)
            time.sleep(1)
            p0, f0, w0 = schedstat_ns(prog.pid), schedstat_ns(floor.pid), time.monotonic()
            time.sleep(seconds)
            p1, f1, w1 = schedstat_ns(prog.pid), schedstat_ns(floor.pid), time.monotonic()
            floor.kill()
            floor.wait()
            program.append((p1 - p0) / 1e9 / (w1 - w0) * 100)
            floor_reclose.append((f1 - f0) / 1e9 / (w1 - w0) * 100)
        prog.send_signal(signal.SIGTERM)
        prog.wait(5)
    finally:
        fake.stop()
    ratios = [p / f for p, f in zip(program, floor_reclose)]
    return {"seconds": seconds, "windows": windows, "terminals": terminals, "rounds": rounds, "shared_processor": bool(shared),
            "program_cpu_percent": [round(p, 4) for p in program], "floor_reclose_cpu_percent": [round(f, 4) for f in floor_reclose],
            "ratios": [round(r, 3) for r in ratios], "median_ratio": round(statistics.median(ratios), 3)}


FAKE_LOGIND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fakes", "logind", "fake-logind.py")


def waiting_cpu(fake, seconds, args=(), extra_env=None):
    prog = start_program(fake, "program.log", args, extra_env)
    try:
        time.sleep(1)
        ns0, w0 = schedstat_ns(prog.pid), time.monotonic()
        time.sleep(seconds)
        return (schedstat_ns(prog.pid) - ns0) / 1e9 / (time.monotonic() - w0) * 100
    finally:
        prog.send_signal(signal.SIGTERM)
        prog.wait(5)


def power(seconds):
    bus_dir = tempfile.mkdtemp(prefix="zorbbench-logind.")
    logind = subprocess.Popen(["/usr/bin/python3", FAKE_LOGIND, "--dir", bus_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    fake = Fake(busy_windows(100))
    try:
        ready = logind.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("fake logind did not start")
        logind.stdin.write("inhibit shutdown\tSoftware Updates\tInstalling updates\tblock\n")
        logind.stdin.flush()
        logind.stdout.readline()
        bus = {"DBUS_SYSTEM_BUS_ADDRESS": ready[1]}
        without, with_power = [], []
        for _ in range(2):
            without.append(waiting_cpu(fake, seconds))
            with_power.append(waiting_cpu(fake, seconds, ["--power-off"], bus))
        asks = sum(1 for line in open(os.path.join(bus_dir, "calls.log")) if " ListInhibitors" in line)
    finally:
        fake.stop()
        os.killpg(logind.pid, signal.SIGTERM)
        logind.wait()
        subprocess.run(["rm", "-rf", bus_dir])
    return {"seconds": seconds, "without_cpu_percent": without, "power_off_cpu_percent": with_power, "inhibitor_questions": asks}


THOUSANDS_OF_WINDOWS = {"requestIdleMs": 0,
                        "apps": [{"label": f"p{i}", "child": False, "onSigterm": "ignore",
                                  "windows": [{"class": f"p{i}", "onClose": "ignore"} for _ in range(10)]} for i in range(300)]}


def cancel(runs):
    # Cancel on a 1280x720 output: the panel is centred, half as wide and 80% as high, the buttons at its
    # bottom right (as the e2e tests' geometry has it).
    x, y, size = 803, 628, "1280 720"
    samples, phases = [], []
    for _ in range(runs):
        fake, prog = Fake(THOUSANDS_OF_WINDOWS), None
        pointer = subprocess.Popen([POINTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def command(line):
            pointer.stdin.write(line + "\n")
            pointer.stdin.flush()
            reply = pointer.stdout.readline().strip()
            if reply != "ok":
                raise RuntimeError(f"zvpointer {line}: {reply}")
        try:
            if pointer.stdout.readline().strip() != "ready":
                raise RuntimeError("zvpointer did not start")
            prog = start_program(fake, "program.log")
            # The first requests go at full speed; from now on every request takes 2 ms.
            fake.control('fault {"delayMs": 2}')
            for _ in range(2):
                command(f"move {x} {y} {size}")
            first_round = 3000
            while sum(1 for _, text in fake.requests() if text.startswith("/dispatch closewindow")) <= first_round:
                time.sleep(0.01)
            round_start = time.monotonic()
            time.sleep(random.random() * 3)
            clicked = time.monotonic()
            command("click")
            while not ended(prog.pid):
                time.sleep(0.0005)
            samples.append((time.monotonic() - clicked) * 1000)
            phases.append(round(clicked - round_start, 2))
            prog.wait(5)
        finally:
            pointer.kill()
            pointer.wait()
            if prog and prog.poll() is None:
                prog.kill()
                prog.wait()
            fake.stop()
    return {"runs": runs, "median_ms": statistics.median(samples), "max_ms": max(samples),
            "samples_ms": [round(s, 1) for s in samples], "seconds_into_round": phases}


def windows_scenario(n):
    per = 10 if n >= 10 else n
    return {"requestIdleMs": 0,
            "apps": [{"label": f"p{i}", "child": False, "onSigterm": "ignore",
                      "windows": [{"class": f"p{i}", "title": f"Document {i}.{w} - Editor", "onClose": "ignore"}
                                  for w in range(per)]} for i in range(n // per)]}


def first_frame_of(debug_path, start_us):
    log = CProtocolLog(start_us)
    with open(debug_path, errors="replace") as f:
        for line in f:
            log.feed(line)
    frames = log.first_frames()
    return max(frames.values()) if frames else None


def start_once(n, delay_ms):
    fake = Fake(windows_scenario(n))
    prog = None
    try:
        if delay_ms:
            fake.control(f"fault {json.dumps({'delayMs': delay_ms})}")
        sock = os.path.join(fake.run, "zorb", fake.signature, ".socket.sock")
        env = dict(os.environ, XDG_RUNTIME_DIR=fake.run, KORVANE_INSTANCE_SIGNATURE=fake.signature, WAYLAND_DEBUG="client")
        # The floor first, on the same stand-in: the same replies to read.
        floor_debug = os.path.join(fake.dir, "floor.wayland")
        with open(floor_debug, "w") as debug:
            floor_start = realtime_us()
            subprocess.run([FRAME_FLOOR, sock], env=env, stderr=debug, check=True, timeout=60)
        floor_ms = first_frame_of(floor_debug, floor_start)

        debug_path = os.path.join(fake.dir, "program.wayland")
        debug = open(debug_path, "w")
        before = len(fake.requests())
        start_us, start_mono = realtime_us(), time.monotonic()
        prog = subprocess.Popen([PROGRAM, "--no-fork"], env=env, stdout=debug, stderr=subprocess.STDOUT)
        # The round is over once every window had its close request.
        deadline = time.monotonic() + 120
        closes = []
        while len(closes) < n:
            if time.monotonic() > deadline or prog.poll() is not None:
                raise RuntimeError(f"the first round did not end: {len(closes)} of {n}")
            time.sleep(0.05)
            closes = [t for t, text in fake.requests()[before:] if text.startswith("/dispatch closewindow")]
        time.sleep(0.5)
        rss = memory_kb(prog.pid)["VmHWM"]
        prog.send_signal(signal.SIGTERM)
        prog.wait(30)
        debug.close()
        return {"first_frame_ms": first_frame_of(debug_path, start_us), "floor_ms": floor_ms,
                "first_close_ms": (closes[0] - start_mono) * 1000, "round_ms": (closes[n - 1] - closes[0]) * 1000,
                "peak_rss_kb": rss}
    finally:
        if prog and prog.poll() is None:
            prog.kill()
            prog.wait()
        fake.stop()


def start(runs):
    rows = []
    for n in (10, 100, 1000, 3000):
        for delay_ms in (0, 2):
            samples = [start_once(n, delay_ms) for _ in range(runs)]
            med = lambda key: statistics.median(s[key] for s in samples if s[key] is not None)
            rows.append({"windows": n, "delay_ms": delay_ms, "runs": runs, **{k: med(k) for k in samples[0]}})
    return {"rows": rows}


if __name__ == "__main__":
    what, amounts = sys.argv[1], [int(a) for a in sys.argv[2:]]
    print(json.dumps({"latency": latency, "exit": exit_latency, "cpu": cpu, "cancel": cancel, "start": start,
                      "power": power, "paired": paired}[what](*amounts)))
