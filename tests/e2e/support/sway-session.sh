#!/bin/sh
# A headless sway of our own, for demos and benchmarks (the shell side of SwaySession.hpp).
#
# As a library:   . tests/e2e/support/sway-session.sh
#                 sway_session_start ["HEADLESS-1 resolution 1280x720 position 0 0" ...]
#                 ... WAYLAND_DISPLAY and SWAYSOCK are exported; sway_session_create_output prints a new name ...
#                 sway_session_stop
# As a command:   tests/e2e/support/sway-session.sh run [-o "OUTPUT CONFIG"]... -- COMMAND [ARGS...]
#                 runs COMMAND inside a fresh session and stops the session afterwards.
#
# Run as root, sway runs as nobody:nogroup (it refuses root) with its own XDG_RUNTIME_DIR;
# root reaches its socket through the absolute WAYLAND_DISPLAY path.

sway_session_start() {
    command -v sway >/dev/null 2>&1 || { echo "sway-session: sway is not installed" >&2; return 1; }
    ZORB_SWAY_DIR=$(mktemp -d /tmp/zorb-sway-XXXXXX) || return 1
    chmod 0755 "$ZORB_SWAY_DIR"
    mkdir -m 0700 "$ZORB_SWAY_DIR/run" "$ZORB_SWAY_DIR/client" || return 1
    {
        echo "xwayland disable"
        echo "default_border none"
        echo "focus_follows_mouse no"
        if [ $# -eq 0 ]; then
            echo "output HEADLESS-1 resolution 1280x720 position 0 0"
        fi
        for o in "$@"; do echo "output $o"; done
    } > "$ZORB_SWAY_DIR/sway.conf"
    chmod 0644 "$ZORB_SWAY_DIR/sway.conf"

    set -- env -i PATH="$PATH" HOME="$ZORB_SWAY_DIR/run" XDG_RUNTIME_DIR="$ZORB_SWAY_DIR/run" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway --config "$ZORB_SWAY_DIR/sway.conf"
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody:nogroup "$ZORB_SWAY_DIR/run"
        set -- setpriv --reuid=nobody --regid=nogroup --clear-groups --pdeathsig KILL "$@"
    fi
    "$@" > "$ZORB_SWAY_DIR/sway.log" 2>&1 &
    ZORB_SWAY_PID=$!

    i=0
    while [ $i -lt 200 ]; do
        if ! kill -0 "$ZORB_SWAY_PID" 2>/dev/null; then
            echo "sway-session: sway exited early:" >&2
            cat "$ZORB_SWAY_DIR/sway.log" >&2
            rm -rf "$ZORB_SWAY_DIR"
            return 1
        fi
        wl=$(find "$ZORB_SWAY_DIR/run" -maxdepth 1 -type s -name 'wayland-*' | head -n 1)
        ipc=$(find "$ZORB_SWAY_DIR/run" -maxdepth 1 -type s -name 'sway-ipc.*.sock' | head -n 1)
        if [ -n "$wl" ] && [ -n "$ipc" ] && SWAYSOCK="$ipc" swaymsg -t get_outputs >/dev/null 2>&1; then
            export WAYLAND_DISPLAY="$wl" SWAYSOCK="$ipc" XDG_RUNTIME_DIR="$ZORB_SWAY_DIR/client"
            export ZORB_SWAY_DIR ZORB_SWAY_PID
            return 0
        fi
        sleep 0.05
        i=$((i + 1))
    done
    echo "sway-session: sway did not come up:" >&2
    cat "$ZORB_SWAY_DIR/sway.log" >&2
    sway_session_stop
    return 1
}

# Prints the name of the output it added.
sway_session_create_output() {
    before=$(swaymsg -t get_outputs -r | grep -o '"name": "[^"]*"')
    swaymsg create_output >/dev/null || return 1
    i=0
    while [ $i -lt 100 ]; do
        for n in $(swaymsg -t get_outputs -r | grep -o '"name": "[^"]*"' | sed 's/"name": "\(.*\)"/\1/'); do
            echo "$before" | grep -q "\"$n\"" || { echo "$n"; return 0; }
        done
        sleep 0.05
        i=$((i + 1))
    done
    return 1
}

sway_session_stop() {
    # Safe under `set -e`: nothing here may fail the caller.
    if [ -n "${ZORB_SWAY_PID:-}" ]; then
        kill "$ZORB_SWAY_PID" 2>/dev/null || true
        i=0
        while kill -0 "$ZORB_SWAY_PID" 2>/dev/null && [ $i -lt 40 ]; do sleep 0.05; i=$((i + 1)); done
        kill -9 "$ZORB_SWAY_PID" 2>/dev/null || true
        wait "$ZORB_SWAY_PID" 2>/dev/null || true
    fi
    if [ -n "${ZORB_SWAY_DIR:-}" ] && [ -z "${ZORB_KEEP_SWAY_DIR:-}" ]; then rm -rf "$ZORB_SWAY_DIR"; fi
    unset ZORB_SWAY_PID ZORB_SWAY_DIR
}

if [ "${1:-}" = "run" ]; then
    shift
    outputs=""
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        if [ "$1" = "-o" ]; then
            outputs="$outputs$2
"
            shift
        fi
        shift
    done
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || { echo "usage: $0 run [-o OUTPUT-CONFIG]... -- COMMAND [ARGS...]" >&2; exit 2; }
    # One output config per line; each may hold spaces.
    saved_ifs=$IFS
    IFS='
'
    # shellcheck disable=SC2086
    sway_session_start $outputs || exit 1
    IFS=$saved_ifs
    trap 'sway_session_stop' EXIT INT TERM
    "$@"
    exit $?
fi
