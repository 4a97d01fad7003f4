#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the window of a running launcher on the display named by $DISPLAY (an Xvfb screen of
1280 x 1024) the way the end-to-end tests drive it: the demo presses the buttons and takes its
screenshots through this.

    drive_window.py --pictures-tool build/tools/pictures/draw-pictures --pid PID COMMAND ...

Widgets are named as the window names them (boutonMiseAJour, boutonQuitter, pageNouvelles, ...).
Exit status 0 when the command did what it says, 1 otherwise, with the reason on standard error.
"""

import argparse
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree

from e2e_harness import Desktop, Failure, WindowDriver, WindowLayout, wait_until  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser(description="Drives the window of a running launcher, as the end-to-end "
                                                 "tests do.")
    parser.add_argument("--pictures-tool", type=Path, required=True,
                        help="draw-pictures, which prints the window's layout (--geometry)")
    parser.add_argument("--pid", type=int, required=True, help="process id of the launcher")
    parser.add_argument("--timeout", type=float, default=60, help="seconds to wait (default: 60)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("window", help="wait for the launcher window and tell where it stands")
    click = commands.add_parser("click", help="click the middle of a widget of the launcher window")
    click.add_argument("widget")
    picture = commands.add_parser("screenshot", help="save the launcher window, one of its widgets or the "
                                                     "options dialog as a PNG file")
    picture.add_argument("file", type=Path)
    part = picture.add_mutually_exclusive_group()
    part.add_argument("--widget", help="only this widget of the window")
    part.add_argument("--dialog", action="store_true", help="the options dialog instead of the window")
    commands.add_parser("news-drawn", help="wait until the news view shows a page drawn in full")
    commands.add_parser("dialog", help="wait for the options dialog")
    commands.add_parser("close-dialog", help="press Escape in the options dialog and wait until it closes")
    return parser.parse_args()


def run(arguments):
    layout = WindowLayout(arguments.pictures_tool)
    driver = WindowDriver(Desktop(os.environ.get("DISPLAY", "")), layout, arguments.pid)
    widget = getattr(arguments, "widget", None)
    if widget is not None and widget not in layout.widgets:
        raise Failure(f"the window has no widget {widget!r}; it has {', '.join(sorted(layout.widgets))}")
    window = driver.launcher_window(arguments.timeout)
    if arguments.command == "window":
        print(f"window {window.id:#x} at {window.x},{window.y}")
    elif arguments.command == "click":
        driver.click(arguments.widget)
    elif arguments.command == "screenshot":
        if arguments.dialog:
            dialog = wait_until(driver.dialogs, arguments.timeout, "the options dialog")[0]
            data = driver.picture(window=dialog)
        else:
            data = driver.picture(arguments.widget)
        arguments.file.write_bytes(data)
    elif arguments.command == "news-drawn":
        driver.wait_for_news_drawn(arguments.timeout)
    elif arguments.command == "dialog":
        wait_until(driver.dialogs, arguments.timeout, "the options dialog")
    elif arguments.command == "close-dialog":
        dialog = wait_until(driver.dialogs, arguments.timeout, "the options dialog")[0]
        driver.desktop.press_key_in(dialog, "Escape")
        wait_until(lambda: not driver.dialogs(), arguments.timeout, "the options dialog to close")


def main():
    arguments = parse_arguments()
    try:
        run(arguments)
    except Failure as failure:
        print(f"drive_window: {failure}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
