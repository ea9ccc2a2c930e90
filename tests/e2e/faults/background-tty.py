#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a command in the background of a terminal of its own on which `stty tostop` is set, as a shell with
job control runs `cmd &`: the command's group is not the terminal's foreground group, and its standard
output and error are the terminal, so a write there stops it with SIGTTOU unless it ignores that signal.

What the terminal shows is copied to our standard output; SIGTERM and SIGINT are passed on to the command;
the exit status is the command's (128 + the signal when a signal ended it)."""
import fcntl
import os
import pty
import signal
import sys
import termios


def forward_to(pid):
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _: os.kill(pid, s))


def exit_like(status):
    code = os.waitstatus_to_exitcode(status)
    os._exit(code if code >= 0 else 128 - code)


def session(master, slave, argv):
    """The terminal's session leader, its foreground group: the command runs in a group of its own."""
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    attrs = termios.tcgetattr(slave)
    attrs[3] |= termios.TOSTOP
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)
        os.dup2(slave, 1)
        os.dup2(slave, 2)
        os.close(slave)
        os.execvp(argv[0], argv)
    try:
        os.setpgid(child, child)
    except PermissionError:
        pass  # the child has already exec'd, in its own group
    forward_to(child)
    exit_like(os.waitpid(child, 0)[1])


def main():
    argv = sys.argv[1:]
    master, slave = pty.openpty()
    leader = os.fork()
    if leader == 0:
        session(master, slave, argv)
    os.close(slave)
    forward_to(leader)
    out = sys.stdout.buffer
    while True:
        try:
            data = os.read(master, 4096)
        except InterruptedError:
            continue
        except OSError:
            break  # EIO: every holder of the terminal's other side has gone
        if not data:
            break
        out.write(data)
        out.flush()
    exit_like(os.waitpid(leader, 0)[1])


main()
