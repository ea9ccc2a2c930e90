#!/bin/bash
# SPDX-License-Identifier: MIT
# How many windows a real browser brings back after this program ended the session, and how it ended.
# Runs inside a headless sway of its own (the stand-in mirrors sway's windows, so close requests reach
# the real browser):
#
#   build/tests/e2e/support/sway-run -- bench/browsers/restore.sh BUILD chromium|firefox [ROUNDS] [CONFIG-LINE]
#
# firefox opens its further windows through its first one over the session bus: without one (outside a
# desktop session) start the whole under dbus-run-session, or the second start only says firefox is running.
#
# Each round: a fresh profile with session restore on, three windows on local pages, the program until
# it ends, the browser's own end (its exit status; chromium's recorded exit type), then the browser
# started again on the profile and its windows counted once they stop coming. CONFIG-LINE goes into
# the program's config file (e.g. "close-by-signal =" to compare with every window closed).
set -u
build=$(realpath "$1")
browser=$2
rounds=${3:-3}
configLine=${4:-}
work=$(mktemp -d /tmp/browser-restore.XXXXXX)
[ -n "${KEEP:-}" ] && echo "work: $work" >&2 || trap 'rm -rf "$work"' EXIT
case "$WAYLAND_DISPLAY" in /*) ;; *) export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ;; esac

for i in 1 2 3; do printf '<!doctype html><title>page %s</title><h1>page %s</h1>\n' $i $i > "$work/p$i.html"; done

windows() {
    swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    c = 1 if n.get("pid") and n.get("type") in ("con", "floating_con") else 0
    return c + sum(walk(k) for k in n.get("nodes", []) + n.get("floating_nodes", []))
print(walk(json.load(sys.stdin)))'
}

# Waits until `windows` shows $1, or $2 seconds pass; then waits for it to stay put for 3 s.
settle() {
    local want=$1 limit=$2 last=-1 same=0
    for ((t = 0; t < limit * 4; ++t)); do
        local n; n=$(windows)
        if [ "$n" = "$last" ]; then same=$((same + 1)); else same=0; last=$n; fi
        if [ "$want" != any ] && [ "$n" -ge "$want" ] && [ $same -ge 12 ]; then break; fi
        if [ "$want" = any ] && [ "$n" -gt 0 ] && [ $same -ge 12 ]; then break; fi
        sleep 0.25
    done
    echo "$last"
}

startBrowser() { # profile, urls...
    local profile=$1; shift
    if [ "$browser" = chromium ]; then
        local sandbox=(); [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
        chromium --ozone-platform=wayland "${sandbox[@]}" --user-data-dir="$profile" --disable-background-networking --no-first-run \
            --disable-component-update --disable-sync --disable-gpu "$@" >> "$work/browser.log" 2>&1 &
    else
        MOZ_ENABLE_WAYLAND=1 firefox-esr --profile "$profile" "$@" >> "$work/browser.log" 2>&1 &
    fi
    browserPid=$!
}

newProfile() {
    local profile=$work/profile-$1
    mkdir -p "$profile/Default"
    if [ "$browser" = chromium ]; then
        echo '{"session": {"restore_on_startup": 1}, "browser": {"has_seen_welcome_page": true}}' > "$profile/Default/Preferences"
    else
        cat > "$profile/user.js" <<'PREFS'
user_pref("browser.startup.page", 3);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.warnOnQuit", false);
user_pref("browser.sessionstore.resume_from_crash", true);
PREFS
    fi
    echo "$profile"
}

exitType() {
    [ "$browser" = chromium ] || { echo -; return; }
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("profile", {}).get("exit_type", "?"))' "$1/Default/Preferences" 2>/dev/null || echo "?"
}

echo "round opened ended-by status exit-type restored"
for ((r = 1; r <= rounds; ++r)); do
    profile=$(newProfile $r)
    startBrowser "$profile" "file://$work/p1.html"
    first=$browserPid
    settle 1 30 > /dev/null
    for i in 2 3; do
        if [ "$browser" = chromium ]; then startBrowser "$profile" --new-window "file://$work/p$i.html"; else startBrowser "$profile" --new-window "file://$work/p$i.html"; fi
        wait $browserPid 2> /dev/null
    done
    browserPid=$first
    opened=$(settle 3 30)
    sleep 2 # the browser writes its session now and then; give it a moment as a user would

    run=$work/run-$r; mkdir -p "$run"
    printf '{"signature": "br_1_%s", "mirrorSway": "%s"}\n' $r "$SWAYSOCK" > "$work/scenario.json"
    XDG_RUNTIME_DIR=$run "$build/tests/fakes/fake-korvane" --scenario "$work/scenario.json" --record "$run/rec" &
    fakePid=$!
    until [ -e "$run/rec/ready" ]; do sleep 0.05; done
    printf '%s\n' "$configLine" > "$work/config"
    KORVANE_INSTANCE_SIGNATURE=br_1_$r XDG_RUNTIME_DIR=$run "$build/zorbshutdown" --no-fork --config "$work/config" \
        > "$run/program.log" 2>&1
    wait $browserPid; status=$?
    kill $fakePid 2> /dev/null; wait $fakePid 2> /dev/null
    how=close
    grep -q 'ends by SIGTERM' "$run/program.log" && how=signal
    grep -q 'window was closed, but pid is alive' "$run/program.log" && how="$how+refresh-sigterm"
    ended=$(exitType "$profile")

    startBrowser "$profile"
    restored=$(settle any 30)
    kill $browserPid; wait $browserPid 2> /dev/null
    sleep 1
    echo "$r $opened $how $status $ended $restored"
done
