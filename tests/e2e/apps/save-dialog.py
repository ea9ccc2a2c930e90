#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A GTK 3 editor window with unsaved changes: closing it opens a modal "Save changes?" dialog.

Arguments, both optional: the editor window's title, and the dialog's title ("Save changes?").

"Close without saving" ends the app, "Cancel" closes only the dialog, "Save" prints "saved" and ends
the app. Each choice is printed on standard output ("answer: ..."), flushed, for the test to read.
The dialog's three buttons share its height equally, the one to click last at the bottom, so that a
test can hit a button from the dialog's rectangle alone, whatever the decorations look like.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

TITLE = sys.argv[1] if len(sys.argv) > 1 else "notes.txt - Text Editor"
# The dialog's own title; some toolkits leave it empty, some give it the app's name.
DIALOG_TITLE = sys.argv[2] if len(sys.argv) > 2 else "Save changes?"


def say(text):
    print(text, flush=True)


class Editor:
    def __init__(self):
        self.dialog = None
        self.window = Gtk.Window(title=TITLE)
        self.window.set_default_size(640, 400)
        self.window.add(Gtk.Label(label="Some text that was never saved."))
        self.window.connect("delete-event", self.on_delete)
        self.window.show_all()
        say("ready")

    def on_delete(self, *_):
        # A second close request while the question is open only brings it forward.
        if self.dialog is None:
            self.ask()
        else:
            self.dialog.present()
        return True

    def ask(self):
        dialog = Gtk.Window(title=DIALOG_TITLE, transient_for=self.window, modal=True)
        dialog.set_type_hint(1)  # Gdk.WindowTypeHint.DIALOG
        dialog.set_default_size(480, 360)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, homogeneous=True, spacing=0)
        box.pack_start(Gtk.Label(label="Save changes to the document before closing?"), True, True, 0)
        for label, action in (("Save", self.save), ("Cancel", self.cancel), ("Close without saving", self.discard)):
            button = Gtk.Button(label=label)
            button.connect("clicked", action)
            box.pack_start(button, True, True, 0)
        dialog.add(box)
        dialog.connect("delete-event", lambda *_: self.cancel(None) or True)
        dialog.show_all()
        self.dialog = dialog
        say("asking")

    def save(self, _):
        say("answer: save")
        say("saved")
        Gtk.main_quit()

    def cancel(self, _):
        say("answer: cancel")
        self.dialog.destroy()
        self.dialog = None

    def discard(self, _):
        say("answer: close without saving")
        Gtk.main_quit()


Editor()
Gtk.main()
