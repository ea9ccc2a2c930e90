#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Memcheck over the ordinary build: every non-e2e test binary runs whole under valgrind, and the
# end-to-end tests of the program run with the program itself wrapped (through ZORB_WRAPPER, which
# the e2e harness puts in front of the program's command). Any memcheck error or definite leak fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
[[ -f $build/CMakeCache.txt ]] || cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORB_TESTS=ON
cmake --build "$build" -j"$jobs"

logs=$PWD/$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
# One log per process (%p), so forked and wrapped processes are all checked, whatever their exit status.
memcheck="valgrind --tool=memcheck --error-exitcode=99 --errors-for-leak-kinds=definite --leak-check=full --num-callers=30 --suppressions=$PWD/tests/fuzz/valgrind.supp --log-file=$logs/%p.log"

# Each test binary once, as a whole: one valgrind start per binary rather than per test case.
mapfile -t binaries < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
builtIn = os.path.realpath(sys.argv[1]) + "/"
seen = []
for test in json.load(sys.stdin)["tests"]:
    labels = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
    if any("e2e" in l for l in labels) or test["name"].startswith("e2e."):
        continue
    command = test["command"]
    # Only our own programs: scripts and interpreters (the manual-page lint, the restore table) are not.
    if not command[0].startswith(builtIn):
        continue
    # A replay runs over its corpus directory; gtest binaries run whole, without a filter.
    entry = command[0] if not test["name"].startswith("fuzz.replay.") else "\t".join(command)
    if entry not in seen:
        seen.append(entry)
print("\n".join(seen))' "$build")

runOne() {
  local -a command
  IFS=$'\t' read -r -a command <<<"$1"
  # A binary that spins under memcheck fails rather than blocking the run.
  if timeout 900 $memcheck "${command[@]}" >"$logs/$(basename "${command[0]}").out" 2>&1; then
    echo "ok      ${command[0]##*/}"
  else
    echo "FAILED  ${command[0]##*/} (status $?, output in $logs/$(basename "${command[0]}").out)"
    return 1
  fi
}
export -f runOne
export memcheck logs
# A 1 ms interval timer starves the exchange under the emulator (every syscall is interrupted
# before it completes); the test proves EINTR handling, which the ordinary run covers. The emulator
# also keeps some descriptors for itself and answers getrlimit and setrlimit of RLIMIT_NOFILE on its
# own terms, so the file-limit hand-on is seen only in the ordinary run.
export GTEST_FILTER=${GTEST_FILTER:--CSocketTest.SignalsDoNotBreakTheExchange:Process.StartsDetachedWithDefaultSignalsTheChosenMaskAndFileLimit}

status=0
printf '%s\n' "${binaries[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c 'runOne "$1"' _ {} || status=1

# The end-to-end tests and the fault table of the program itself (the toolkit's own e2e tests never start it).
# The rows that start the program with standard streams closed get memcheck through a shell that gives
# memcheck's log a descriptor of its own first: a --log-file would be opened into the lowest free
# descriptor, and the program would find its closed slot already holding memcheck's log.
closedStreams='CStreamsFaults\.Outcome/(S_StdoutStderrClosed|S_AllStdioClosed)( |$)'
highFd=$logs/memcheck-on-fd-7
cat >"$highFd" <<EOF
#!/bin/sh
exec 7>>"$logs/\$\$.log"
exec ${memcheck% --log-file=*} --log-fd=7 "\$@"
EOF
chmod +x "$highFd"
if ctest --test-dir "$build" -N -R '^e2e\.(program|faults)\.' | grep -q 'Total Tests: [1-9]'; then
  ZORB_WRAPPER=$memcheck ctest --test-dir "$build" -R '^e2e\.(program|faults)\.' -E "$closedStreams" --output-on-failure -j"${TEST_JOBS:-$jobs}" --timeout 600 || status=1
  ZORB_WRAPPER=$highFd ctest --test-dir "$build" -R "$closedStreams" --output-on-failure -j"$jobs" --timeout 600 || status=1
else
  echo "no end-to-end tests of the program yet; only the unit binaries ran under memcheck"
fi

# Errors also count when the process that made them exited 0 or was a detached child.
if grep -l -E 'ERROR SUMMARY: [1-9]' "$logs"/*.log 2>/dev/null; then
  for log in $(grep -l -E 'ERROR SUMMARY: [1-9]' "$logs"/*.log); do
    echo "==== $log"
    head -n 80 "$log"
  done
  status=1
fi
exit $status
