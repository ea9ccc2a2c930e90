#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file git tracks starts with its licence line: `spdx.py --check` lists the ones that do
not and fails; `spdx.py` adds the line where it is missing (after a #! line or an XML declaration)."""
import subprocess
import sys

TAG = "SPDX-License-Identifier: MIT"
COMMENT = {".cpp": "// ", ".hpp": "// ", ".c": "// ", ".h": "// ", ".py": "# ", ".sh": "# ",
           ".cmake": "# ", ".txt": "# ", ".xml": None, ".1": '.\\" ', ".5": '.\\" '}
SCRIPTS = {".ci/run", "contrib/zorbshutdown-restore", "contrib/config.example"}


def kind(path):
    if path.startswith("tests/fuzz/corpus/"):
        return None
    if path in SCRIPTS or path.endswith("CMakeLists.txt"):
        return "# "
    for ending, prefix in COMMENT.items():
        if path.endswith(ending) and ending != ".txt":
            return prefix if prefix is not None else "xml"
    return None


def main():
    check = "--check" in sys.argv[1:]
    files = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
    missing = []
    for path in files:
        prefix = kind(path)
        if prefix is None:
            continue
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        head = 1 if lines and (lines[0].startswith("#!") or lines[0].startswith("<?xml")) else 0
        if any(TAG in line for line in lines[: head + 1]):
            continue
        missing.append(path)
        if check:
            continue
        line = f"<!-- {TAG} -->" if prefix == "xml" else prefix + TAG
        lines.insert(head, line)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    if check and missing:
        print("no licence line (" + TAG + ") at the top of:", *missing, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
