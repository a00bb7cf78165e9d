#!/usr/bin/python3
"""Saves the window called NAME on $DISPLAY as a PNG, once it is there.

    window-png.py NAME FILE

Waits up to 10 s for the window to be mapped; exits with 1 when it never is. The picture is what
the X server shows where the window is, as the person sees it.
"""

import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def window_place(name):
    """(x, y, width, height) of the mapped window called `name`, or None."""
    found = subprocess.run(["xwininfo", "-name", name], capture_output=True, text=True)
    if found.returncode != 0:
        return None
    facts = {}
    for line in found.stdout.splitlines():
        key, _, value = line.strip().partition(": ")
        facts[key] = value.strip()
    if facts.get("Map State") != "IsViewable":
        return None
    return tuple(
        int(facts[key])
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
    )


def main():
    name, path = sys.argv[1], sys.argv[2]
    place = None
    for _ in range(100):
        place = window_place(name)
        if place:
            break
        time.sleep(0.1)
    if not place:
        print(f"window-png: no window called {name} on the display", file=sys.stderr)
        return 1
    x, y, width, height = place
    picture = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    if picture is None:
        print(f"window-png: the window called {name} could not be read", file=sys.stderr)
        return 1
    picture.savev(path, "png", [], [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
