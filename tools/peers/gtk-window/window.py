#!/usr/bin/env python3
# A small GTK 3 window for the X11 tests: an entry named "Search" and a button "Send", the entry
# focused. It is the application the agent types into and whose focused control it reads.
#
#   python3 tools/peers/gtk-window/window.py       (DISPLAY set)
#
# Standard output, one line each, flushed:
#   ready XID PID            once the window is shown (its X window and this process)
#   text "JSON TEXT"         the entry's text after each change
#   geometry NAME X Y W H    answer to "geometry NAME": the widget's rectangle on the root window
#   focused NAME             answer to "focus NAME", once the widget has the focus
#   focused none             answer to "unfocus", once no widget of the window has the focus
# Standard input, one command a line: "focus entry|button", "unfocus", "geometry entry|button",
# "quit".
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="kesu probe")
window.set_default_size(400, 120)
window.move(100, 100)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
entry = Gtk.Entry()
entry.get_accessible().set_name("Search")
button = Gtk.Button(label="Send")
box.pack_start(entry, False, False, 0)
box.pack_start(button, False, False, 0)
window.add(box)
widgets = {"entry": entry, "button": button}

entry.connect("changed", lambda e: say("text " + json.dumps(e.get_text(), ensure_ascii=False)))
window.connect("destroy", Gtk.main_quit)


def shown(*_):
    entry.grab_focus()
    say(f"ready {window.get_window().get_xid()} {os.getpid()}")
    return False


window.connect("map-event", lambda *a: GLib.idle_add(shown))


def command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[:1] == ["quit"]:
        Gtk.main_quit()
    elif words == ["unfocus"]:
        window.set_focus(None)
        GLib.idle_add(lambda: say("focused none") and False)
    elif len(words) == 2 and words[0] == "focus" and words[1] in widgets:
        widgets[words[1]].grab_focus()
        GLib.idle_add(lambda: say("focused " + words[1]) and False)
    elif len(words) == 2 and words[0] == "geometry" and words[1] in widgets:
        w = widgets[words[1]]
        a = w.get_allocation()
        _, ox, oy = w.get_window().get_origin()
        # The allocation is relative to the widget's GDK window when it has none of its own.
        if not w.get_has_window():
            ox, oy = ox + a.x, oy + a.y
        say(f"geometry {words[1]} {ox} {oy} {a.width} {a.height}")
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
window.show_all()
Gtk.main()
