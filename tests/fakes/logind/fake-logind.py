#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A private system bus with a stand-in logind on it, for tests.

    fake-logind.py --dir DIR [--no-logind] [--can ANSWER] [--refuse NAME:MESSAGE]
                   [--session ID:UID:USER:SEAT:TTY ...]

Starts a dbus-daemon listening on DIR/bus and, unless --no-logind, owns org.freedesktop.login1 there.
Once all is ready it prints "ready unix:path=DIR/bus" on standard output. Every call to the Manager is
appended to DIR/calls.log as "<CLOCK_MONOTONIC seconds> <Method> <arguments>". CanPowerOff and
CanReboot answer ANSWER ("yes" by default); PowerOff and Reboot succeed, or with --refuse fail with that
D-Bus error. Commands on standard input, one a line, each answered by one line:

    inhibit WHAT<TAB>WHO<TAB>WHY<TAB>MODE    -> "inhibitor ID"
    release ID                               -> "released ID"
    restart-bus                              -> "restarted": the bus daemon ends, every connection to it
                                                breaks, and a new one listens at the same place, with
                                                logind on it again as it was

It ends, and its bus with it, when standard input closes or on SIGTERM.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

MANAGER_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="CanPowerOff"><arg type="s" direction="out"/></method>
    <method name="CanReboot"><arg type="s" direction="out"/></method>
    <method name="PowerOff"><arg type="b" direction="in"/></method>
    <method name="Reboot"><arg type="b" direction="in"/></method>
    <method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
    <method name="ListInhibitors"><arg type="a(ssssuu)" direction="out"/></method>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="TTY" type="s" access="read"/>
  </interface>
</node>
"""

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class FakeLogind:
    def __init__(self, args):
        self.args = args
        self.record = open(os.path.join(args.dir, "calls.log"), "a", buffering=1)
        self.inhibitors = {}
        self.next_id = 1
        self.sessions = [s.split(":", 4) for s in args.session]

    def note(self, method, params):
        self.record.write(f"{time.monotonic():.6f} {method} {' '.join(str(p) for p in params)}".rstrip() + "\n")

    def on_call(self, _conn, _sender, _path, _iface, method, params, invocation):
        self.note(method, params.unpack())
        if method in ("CanPowerOff", "CanReboot"):
            invocation.return_value(GLib.Variant("(s)", (self.args.can,)))
        elif method in ("PowerOff", "Reboot"):
            if self.args.refuse:
                name, _, message = self.args.refuse.partition(":")
                invocation.return_dbus_error(name, message)
            else:
                invocation.return_value(None)
        elif method == "ListSessions":
            rows = [(sid, int(uid), user, seat, f"/org/freedesktop/login1/session/{sid}")
                    for sid, uid, user, seat, _tty in self.sessions]
            invocation.return_value(GLib.Variant("(a(susso))", (rows,)))
        elif method == "ListInhibitors":
            invocation.return_value(GLib.Variant("(a(ssssuu))", (list(self.inhibitors.values()),)))

    def tty_of(self, _conn, _sender, path, _iface, _prop):
        sid = path.rsplit("/", 1)[-1]
        return GLib.Variant("s", next((s[4] for s in self.sessions if s[0] == sid), ""))

    def register(self, conn):
        manager = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]
        conn.register_object("/org/freedesktop/login1", manager, self.on_call, None, None)
        session = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        for sid, *_ in self.sessions:
            conn.register_object(f"/org/freedesktop/login1/session/{sid}", session, None, self.tty_of, None)

    def command(self, line):
        word, _, rest = line.partition(" ")
        if word == "inhibit":
            what, who, why, mode = rest.split("\t")
            ident = self.next_id
            self.next_id += 1
            self.inhibitors[ident] = (what, who, why, mode, 1000, 4000 + ident)
            return f"inhibitor {ident}"
        if word == "release":
            self.inhibitors.pop(int(rest), None)
            return f"released {rest}"
        return f"unknown {word}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--no-logind", action="store_true")
    parser.add_argument("--can", default="yes")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--session", action="append", default=[])
    args = parser.parse_args()

    socket = os.path.join(args.dir, "bus")
    conf = os.path.join(args.dir, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONF.format(socket=socket))
    fake = None if args.no_logind else FakeLogind(args)
    bus = {}

    def start_bus():
        if os.path.exists(socket):
            os.unlink(socket)
        read_end, write_end = os.pipe()
        bus["daemon"] = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={conf}", f"--print-address={write_end}"],
                                         pass_fds=[write_end])
        os.close(write_end)
        with os.fdopen(read_end) as printed:
            address = printed.readline().strip()
        if not address:
            sys.exit("dbus-daemon did not start")
        if fake:
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            conn.set_exit_on_close(False)
            fake.register(conn)
            reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                   GLib.Variant("(su)", ("org.freedesktop.login1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
            if reply.unpack()[0] != 1:
                sys.exit("could not own org.freedesktop.login1")
            bus["conn"] = conn

    start_bus()
    loop = GLib.MainLoop()

    def finish(*_):
        bus["daemon"].terminate()
        loop.quit()

    signal.signal(signal.SIGTERM, lambda *_: GLib.idle_add(finish))

    print(f"ready unix:path={socket}", flush=True)

    def on_stdin(fd, cond):
        line = sys.stdin.readline() if cond & GLib.IO_IN else ""
        if not line:
            finish()
            return False
        if line.strip() == "restart-bus":
            bus["daemon"].terminate()
            bus["daemon"].wait()
            start_bus()
            print("restarted", flush=True)
        elif fake:
            print(fake.command(line.rstrip("\n")), flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    loop.run()
    bus["daemon"].wait()


if __name__ == "__main__":
    main()
