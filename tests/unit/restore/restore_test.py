#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The session restore script on good and malformed session files: its exit status, what it says, and
which commands really started (each writes a marker file with the directory it ran in)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../../contrib/zorbshutdown-restore")


class RestoreScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, *args):
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=30)

    def session_file(self, content):
        path = os.path.join(self.dir, "session.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def marker(self, name):
        """A command that records the directory it was started in, in the file `name`."""
        return ["/bin/sh", "-c", f'pwd > "{self.dir}/{name}.tmp" && mv "{self.dir}/{name}.tmp" "{self.dir}/{name}"']

    def started(self, names):
        """The markers written, each with its directory; waits for every expected one (the commands run detached)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not all(os.path.exists(os.path.join(self.dir, n)) for n in names):
            time.sleep(0.02)
        found = {}
        for entry in os.listdir(self.dir):
            if entry.startswith("m-") and not entry.endswith(".tmp"):
                with open(os.path.join(self.dir, entry), encoding="utf-8") as f:
                    found[entry] = f.read().strip()
        return found

    def test_malformed_files_are_one_error_with_status_1(self):
        cases = [
            ("[]", "not a session file: expected a JSON object"),
            ('"version"', "not a session file: expected a JSON object"),
            ('{"version": 1, "windows": [{"class"', "not a JSON session file"),
            ("", "not a JSON session file"),
            ("\xff\xfe", "not a JSON session file"),
            ('{"windows": []}', 'not a session file: "version" must be a whole number'),
            ('{"version": "1", "windows": []}', 'not a session file: "version" must be a whole number'),
            ('{"version": true}', 'not a session file: "version" must be a whole number'),
            ('{"version": 1, "windows": {}}', 'not a session file: "windows" must be an array of objects'),
            ('{"version": 1, "windows": ["x"]}', 'not a session file: "windows" must be an array of objects'),
            ('{"version": 2, "windows": []}', "written by a newer zorbshutdown (version 2)"),
        ]
        for content, error in cases:
            with self.subTest(content=content):
                path = os.path.join(self.dir, "bad.json")
                with open(path, "wb") as f:
                    f.write(content.encode("latin-1"))
                r = self.run_script(path)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.startswith(f"zorbshutdown-restore: {path}: {error}"), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

        r = self.run_script(os.path.join(self.dir, "missing.json"))
        self.assertEqual((r.returncode, r.stderr), (1, f"zorbshutdown-restore: {self.dir}/missing.json: No such file or directory\n"))

    def test_command_line(self):
        r = self.run_script("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: zorbshutdown-restore [--dry-run] SESSION.json\n"), r.stdout)
        for args in [(), ("a.json", "b.json"), ("--bogus",)]:
            with self.subTest(args=args):
                r = self.run_script(*args)
                self.assertEqual((r.returncode, r.stderr), (2, "usage: zorbshutdown-restore [--dry-run] SESSION.json\n"))

    def test_each_distinct_command_starts_once_in_its_directory_and_failures_are_reported(self):
        gone = os.path.join(self.dir, "gone")
        windows = [
            {"class": "a", "command": self.marker("m-a"), "cwd": self.work},
            {"class": "a2", "command": self.marker("m-a"), "cwd": self.work},  # a second window of the same process
            {"class": "missing", "command": ["/nonexistent/editor", "x"], "cwd": self.work},
            {"class": "gone", "command": self.marker("m-gone"), "cwd": gone},
            {"class": "nowhere", "command": self.marker("m-nowhere")},
            {"class": "unknown"},
            {"class": "odd", "command": [1, 2]},
        ]
        path = self.session_file({"version": 1, "windows": windows, "layers": [], "processes": []})

        dry = self.run_script("--dry-run", path)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual([json.loads(line)["command"][0] for line in dry.stdout.splitlines()], ["/bin/sh", "/nonexistent/editor", "/bin/sh", "/bin/sh"])
        self.assertEqual(self.started([]), {})

        r = self.run_script(path)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(
            r.stderr.splitlines(),
            [
                "zorbshutdown-restore: cannot start /nonexistent/editor x: No such file or directory",
                f"zorbshutdown-restore: cannot start {' '.join(self.marker('m-gone'))}: its directory {gone} is gone",
            ],
        )
        # Started where it ran; without a recorded directory, where the script runs.
        self.assertEqual(self.started(["m-a", "m-nowhere"]), {"m-a": self.work, "m-nowhere": os.getcwd()})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
