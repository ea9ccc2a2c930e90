#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The installer while another apt holds one of apt's locks: it waits for the lock and says so.

apt-get is a stand-in on PATH that takes its locks as apt does (fcntl locks that fail at once when held,
with apt's message), except that, given DPkg::Lock::Timeout, it waits for dpkg's lock as apt does; the
package lists' lock is never waited for by apt itself. dpkg-query is a stand-in that reports every package
missing."""
import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../../scripts/deps.sh")
HOLD = 2.0

APT_GET = r'''#!/usr/bin/python3
import fcntl, os, sys, time
root, calls = sys.argv.pop(1), sys.argv.pop(1)
args = sys.argv[1:]
with open(calls, "a") as f:
    f.write(f"{time.time()} {' '.join(args)}\n")
timeout = next((int(a.split("=", 1)[1]) for a in args if a.startswith("DPkg::Lock::Timeout=")), 0)
verb = next(a for a in args if a in ("update", "install"))
lock = os.path.join(root, "lists/lock" if verb == "update" else "dpkg/lock-frontend")
fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o640)
deadline = time.monotonic() + (timeout if verb == "install" else 0)
while True:
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        break
    except OSError:
        if time.monotonic() >= deadline:
            print(f"E: Could not get lock {lock}. It is held by another process", flush=True)
            print(f"E: Unable to lock directory {os.path.dirname(lock)}/", flush=True)
            sys.exit(100)
        print(f"Waiting for cache lock: Could not get lock {lock}...", flush=True)
        time.sleep(0.5)
print(f"{verb}: done", flush=True)
'''


class DepsWaitsForAptsLock(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        for sub in ("lists", "dpkg", "bin"):
            os.mkdir(os.path.join(self.dir, sub))
        self.calls = os.path.join(self.dir, "apt-get.log")
        self.tool("apt-get", f'exec {sys.executable} "{self.dir}/apt-get.py" "{self.dir}" "{self.calls}" "$@"')
        with open(os.path.join(self.dir, "apt-get.py"), "w", encoding="utf-8") as f:
            f.write(APT_GET)
        self.tool("dpkg-query", "exit 1")
        self.tool("sudo", 'exec "$@"')

    def tearDown(self):
        self.tmp.cleanup()

    def tool(self, name, body):
        path = os.path.join(self.dir, "bin", name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)

    def run_holding(self, lock):
        """Runs the installer while this process holds `lock`; released HOLD s after the first call to apt-get."""
        env = dict(os.environ, PATH=os.path.join(self.dir, "bin") + ":" + os.environ["PATH"])
        fd = os.open(os.path.join(self.dir, lock), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            installer = subprocess.Popen([SCRIPT], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            deadline = time.monotonic() + 30
            while not os.path.exists(self.calls) and time.monotonic() < deadline and installer.poll() is None:
                time.sleep(0.05)
            time.sleep(HOLD)
            released = time.time()
            fcntl.lockf(fd, fcntl.LOCK_UN)
            said = installer.communicate(timeout=30)[0]
        finally:
            os.close(fd)
        with open(self.calls, encoding="utf-8") as f:
            calls = [(float(line.split()[0]), line.split()[1:]) for line in f.read().splitlines()]
        return installer.returncode, said, released, calls

    def test_waits_for_each_lock_and_says_so(self):
        # The lists' lock is waited for by the installer, dpkg's by apt-get given the time-out.
        for lock, verb in (("lists/lock", "update"), ("dpkg/lock-frontend", "install")):
            with self.subTest(lock=lock):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                status, said, released, calls = self.run_holding(lock)
                self.assertEqual(status, 0, said)
                for _, words in calls:
                    self.assertEqual(words[:2], ["-o", "DPkg::Lock::Timeout=300"], calls)
                self.assertEqual([words[2] for _, words in calls if words[2] != verb], ["install"] if verb == "update" else ["update"])
                self.assertIn(f"{verb}: done", said)
                if verb == "update":
                    self.assertIn(f"deps.sh: waiting for apt's lock (up to 300 s): {self.dir}/{lock}. It is held by another process\n", said)
                    self.assertEqual(said.count("waiting for apt's lock"), 1, said)
                    self.assertNotIn("E: Could not get lock", said)
                    self.assertGreaterEqual(calls[-2][0], released - 2.5, "the last try of the update came long before the release")
                else:
                    self.assertIn("Waiting for cache lock", said)

    def test_other_failures_are_not_waited_on(self):
        env = dict(os.environ, PATH=os.path.join(self.dir, "bin") + ":" + os.environ["PATH"])
        # A failure other than a held lock: apt-get's status is the installer's at once.
        self.tool("apt-get", 'echo "E: Some index files failed to download"; exit 100')
        started = time.monotonic()
        done = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 100)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("E: Some index files failed to download", done.stdout)
        self.assertNotIn("waiting", done.stdout)


if __name__ == "__main__":
    unittest.main()
