#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The installer while another apt holds one of its locks: it waits for the lock and says so, and gives
apt-get the same time-out for dpkg's lock. apt's own configuration (APT_CONFIG) moves the lock files into
a private directory; apt-get and dpkg-query are stand-ins on PATH that record their calls and report every
package missing."""
import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../../scripts/deps.sh")
HOLD = 2.0


class DepsWaitsForAptsLock(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        for sub in ("lists", "dpkg", "archives", "bin"):
            os.mkdir(os.path.join(self.dir, sub))
        self.config = os.path.join(self.dir, "apt.conf")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(f'Dir::State::lists "{self.dir}/lists/";\n'
                    f'Dir::State::status "{self.dir}/dpkg/status";\n'
                    f'Dir::Cache::archives "{self.dir}/archives/";\n')
        self.calls = os.path.join(self.dir, "apt-get.log")
        self.tool("apt-get", f'echo "$(date +%s.%N) $*" >> "{self.calls}"')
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
        """Runs the installer while this process holds `lock`, released HOLD s after the installer says it waits."""
        env = dict(os.environ, APT_CONFIG=self.config, PATH=os.path.join(self.dir, "bin") + ":" + os.environ["PATH"])
        fd = os.open(os.path.join(self.dir, lock), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            installer = subprocess.Popen([SCRIPT], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            said = ""
            deadline = time.monotonic() + 20
            while "waiting" not in said and time.monotonic() < deadline:
                line = installer.stdout.readline()
                if not line:
                    break
                said += line
            time.sleep(HOLD)
            released = time.time()
            fcntl.lockf(fd, fcntl.LOCK_UN)
            said += installer.communicate(timeout=30)[0]
        finally:
            os.close(fd)
        return installer.returncode, said, released

    def test_waits_for_each_lock_and_says_so(self):
        for lock in ("lists/lock", "dpkg/lock-frontend", "archives/lock"):
            with self.subTest(lock=lock):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                status, said, released = self.run_holding(lock)
                self.assertEqual(status, 0, said)
                self.assertIn(f"deps.sh: waiting for apt's lock, held by process {os.getpid()}", said)
                self.assertIn(f"{self.dir}/{lock} (up to 300 s)", said)
                with open(self.calls, encoding="utf-8") as f:
                    calls = [(float(line.split()[0]), line.split()[1:]) for line in f.read().splitlines()]
                self.assertEqual([words[:3] for _, words in calls],
                                 [["-o", "DPkg::Lock::Timeout=300", verb] for verb in ("update", "install")], calls)
                self.assertGreaterEqual(calls[0][0], released, "apt-get ran while the lock was held")

if __name__ == "__main__":
    unittest.main()
