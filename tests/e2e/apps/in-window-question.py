#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A GTK 3 editor window with unsaved changes whose close draws "Save changes?" inside the window itself.

No dialog window is opened: the question is a panel laid over the window's right half (a Gtk.Overlay),
with the question on top and "Cancel" and "Discard" below it, each a third of the window's height, so
that a test can hit "Discard" from the window's rectangle alone. The left half never changes.

Printed on standard output, flushed, for the test to read: "ready", "close requested" for every close
request, "asking" once the question is drawn, "answer: cancel" or "answer: discard", and "key: <name>"
for every key the window receives. "Discard" ends the app; "Cancel" takes the question away.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

TITLE = sys.argv[1] if len(sys.argv) > 1 else "draft.txt - Notes"


def say(text):
    print(text, flush=True)


class Editor:
    def __init__(self):
        self.window = Gtk.Window(title=TITLE)
        self.window.set_default_size(1280, 720)
        overlay = Gtk.Overlay()
        overlay.add(Gtk.Label(label="Some text that was never saved."))

        self.question = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, homogeneous=True, spacing=0)
        self.question.set_halign(Gtk.Align.END)
        self.question.set_valign(Gtk.Align.FILL)
        self.question.set_size_request(640, -1)
        self.question.pack_start(Gtk.Label(label="Save changes?"), True, True, 0)
        for label, action in (("Cancel", self.cancel), ("Discard", self.discard)):
            button = Gtk.Button(label=label)
            button.connect("clicked", action)
            self.question.pack_start(button, True, True, 0)
        overlay.add_overlay(self.question)

        self.window.add(overlay)
        self.window.connect("delete-event", self.on_delete)
        self.window.connect("key-press-event", self.on_key)
        self.window.connect("window-state-event", self.on_state)
        self.fullscreen = False
        self.window.show_all()
        self.question.hide()
        say("ready")

    def after_paint(self, text):
        """Says `text` once the next frame has been painted, not merely asked for."""
        clock = self.window.get_frame_clock()
        handler = None

        def painted(*_):
            clock.disconnect(handler)
            say(text)

        handler = clock.connect("after-paint", painted)

    def on_state(self, _, event):
        if event.new_window_state & Gdk.WindowState.FULLSCREEN and not self.fullscreen:
            self.fullscreen = True
            self.after_paint("fullscreen")
        return False

    def on_delete(self, *_):
        say("close requested")
        if not self.question.get_visible():
            self.question.show_all()
            self.after_paint("asking")
        return True

    def on_key(self, _, event):
        say("key: " + (Gdk.keyval_name(event.keyval) or str(event.keyval)))
        return False

    def cancel(self, _):
        say("answer: cancel")
        self.question.hide()

    def discard(self, _):
        say("answer: discard")
        Gtk.main_quit()


Editor()
Gtk.main()
