#!/usr/bin/env python3
# A busy screen for the X11 runs and measurements: a window of random pixels (640x400 unless
# given) redrawn and moved about 60 times a second, and with --pointer the pointer moved in a
# circle at the same rate.
#
#   python3 tools/peers/gtk-window/noise.py [--size WxH] [--pointer]     (DISPLAY set)
#
# Standard output: "ready XID PID" once the window is shown, flushed. It runs until killed.
import argparse
import math
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkPixbuf, GdkX11, GLib, Gtk  # noqa: E402,F401

parser = argparse.ArgumentParser()
parser.add_argument("--size", default="640x400")
parser.add_argument("--pointer", action="store_true")
options = parser.parse_args()
width, height = (int(v) for v in options.size.split("x"))

window = Gtk.Window(title="kesu noise")
window.set_default_size(width, height)
window.set_resizable(False)
area = Gtk.DrawingArea()
area.set_size_request(width, height)
window.add(area)
window.connect("destroy", Gtk.main_quit)


def draw(_widget, cr):
    pixels = GLib.Bytes.new(os.urandom(width * height * 3))
    image = GdkPixbuf.Pixbuf.new_from_bytes(pixels, GdkPixbuf.Colorspace.RGB, False, 8, width,
                                            height, width * 3)
    Gdk.cairo_set_source_pixbuf(cr, image, 0, 0)
    cr.paint()
    return True


area.connect("draw", draw)
step = 0


def tick():
    global step
    step += 1
    screen = window.get_screen()
    room_x = max(1, screen.get_width() - width)
    room_y = max(1, screen.get_height() - height)
    # A slow walk over the screen, back and forth.
    window.move(abs(step * 3 % (2 * room_x) - room_x), abs(step * 2 % (2 * room_y) - room_y))
    area.queue_draw()
    if options.pointer:
        pointer = Gdk.Display.get_default().get_default_seat().get_pointer()
        angle = step / 30.0
        pointer.warp(screen, int(screen.get_width() / 2 + 300 * math.cos(angle)),
                     int(screen.get_height() / 2 + 200 * math.sin(angle)))
    return True


def shown(*_):
    sys.stdout.write(f"ready {window.get_window().get_xid()} {os.getpid()}\n")
    sys.stdout.flush()
    GLib.timeout_add(16, tick)
    return False


window.connect("map-event", lambda *a: GLib.idle_add(shown))
window.show_all()
Gtk.main()
