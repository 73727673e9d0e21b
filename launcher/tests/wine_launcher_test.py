#!/usr/bin/env python3
"""Runs the cross-built launcher under wine on a virtual X display and checks one scenario.

Each scenario builds a small installation tree (launcher.exe beside "QRN resources" holding the
fake application), starts its own Xvfb, runs the launcher with wine and watches it from outside:
windows through xdotool, pixels through an ffmpeg screen grab, message-box texts through wine's
msgbox trace channel, and what the application received through the fake application's record.
Message boxes are answered by pressing Return in them, as a user would.

Scenarios: prefix (creates the shared wine prefix), example, arguments, app-ends-first,
time-out, missing-app, splash.
"""

import argparse
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

MISSING_TEXT = "Quorrin application files are missing. Reinstall the application."
FAILED_TEXT = ("Quorrin could not finish starting. "
               "See QRN resources\\logs\\latest-bootstrap.log for details.")
SPLASH_BACKGROUND = (0x03, 0x05, 0x0A)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(message, flush=True)


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something truthy; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def windows_path(path):
    """Path as a wine program sees it through the default Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def write_png(path, width, height, row):
    """Writes an 8-bit RGB PNG; row(y) gives the colour of every pixel of row y, left to right."""
    raw = b"".join(b"\x00" + bytes(c for colour in row(y) for c in colour) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6))
    png += chunk(b"IEND", b"")
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_bytes(png)


def decode_debugstr(text):
    """Undoes the escaping of wine's debugstr_w for the plain texts checked here."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(nxt, nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Display:
    """An Xvfb server of the given size on a free display number."""

    def __init__(self, xvfb, width, height):
        self.width, self.height = width, height
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            [xvfb, "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise Failure("Xvfb did not start")
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                data = os.read(read_end, 16)
                if not data:
                    raise Failure("Xvfb did not report its display")
                number += data
        os.close(read_end)
        self.name = ":" + number.decode().strip()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Harness:
    def __init__(self, options):
        self.o = options
        self.prefix = Path(options.prefix)
        self.work = Path(options.work)
        self.display = None
        self.launches = []

    # --- environment ----------------------------------------------------------------------

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QRN_", "WINE"))}
        env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEARCH": "win64",
            # msgbox traces carry the text of every message box shown; winediag errors say when
            # wine itself could not bring up its display driver (see Launch.restart_if_wine_failed).
            "WINEDEBUG": "-all,err+winediag,trace+msgbox",
            # No Mono or Gecko installation prompts in a fresh prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LC_ALL": "C.UTF-8",
        })
        if self.display is not None:
            env["DISPLAY"] = self.display.name
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra or {})
        return env

    def start_display(self, width, height):
        self.display = Display(self.o.xvfb, width, height)
        log(f"Xvfb {width}x{height} on {self.display.name}")

    def restart_display(self):
        self.display.close()
        self.start_display(self.display.width, self.display.height)

    def finish(self, failed):
        """Lets every wine process of the scenario end, then stops the display."""
        for launch in self.launches:
            if launch.process.poll() is None:
                launch.process.kill()
                launch.process.wait()
        env = self.env()
        try:
            subprocess.run([self.o.wineserver, "-w"], env=env, timeout=5 if failed else 40)
        except subprocess.TimeoutExpired:
            # The prefix belongs to these tests alone: end whatever a failed scenario left there.
            subprocess.run([self.o.wineserver, "-k"], env=env, timeout=30)
        if self.display is not None:
            self.display.close()

    # --- installation trees and runs ----------------------------------------------------------

    def make_tree(self, scenario, with_app=True, launcher=None, splash=None):
        base = self.work / scenario
        shutil.rmtree(base, ignore_errors=True)
        root = base / "Apps dir"
        resources = root / "QRN resources"
        resources.mkdir(parents=True)
        shutil.copy(launcher or self.o.launcher, root / "launcher.exe")
        if with_app:
            shutil.copy(self.o.fake_app, resources / "Quorrin-App.exe")
        if splash is not None:
            splash(resources / "assets" / "splash" / "qrn-launcher-splash.png")
        return root

    def launch(self, root, args, fake_env, name="launch"):
        launch = Launch(self, root, args, fake_env, name)
        self.launches.append(launch)
        return launch

    # --- what the display shows ---------------------------------------------------------------

    def quorrin_windows(self):
        """Visible top-level windows titled "Quorrin" with their root geometry."""
        for launch in self.launches:
            launch.restart_if_wine_failed()
        env = self.env()
        found = subprocess.run([self.o.xdotool, "search", "--onlyvisible", "--name", "^Quorrin$"],
                               env=env, capture_output=True, text=True)
        windows = []
        for wid in found.stdout.split():
            geometry = subprocess.run([self.o.xdotool, "getwindowgeometry", "--shell", wid],
                                      env=env, capture_output=True, text=True)
            values = dict(line.split("=", 1) for line in geometry.stdout.split() if "=" in line)
            if {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
                windows.append({"id": wid, "x": int(values["X"]), "y": int(values["Y"]),
                                "width": int(values["WIDTH"]), "height": int(values["HEIGHT"])})
        return windows

    def splash_rect(self):
        width = int(self.display.width * 0.42)
        height = int(width * 9 / 16)
        return ((self.display.width - width) // 2, (self.display.height - height) // 2,
                width, height)

    def find_splash(self):
        x, y, w, h = self.splash_rect()
        for win in self.quorrin_windows():
            if (win["width"], win["height"]) == (w, h):
                return win
        return None

    def find_message_box(self):
        _, _, w, h = self.splash_rect()
        for win in self.quorrin_windows():
            if (win["width"], win["height"]) != (w, h):
                return win
        return None

    def answer_message_box(self, win):
        """Presses Return in the message box until it closes. Without a window manager a key
        pressed just as the box is mapped is sometimes lost, so a user's second press is allowed
        for (three in all)."""
        env = self.env()
        for _ in range(3):
            subprocess.run([self.o.xdotool, "windowfocus", "--sync", win["id"]], env=env, timeout=10)
            subprocess.run([self.o.xdotool, "key", "Return"], env=env, timeout=10)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                if all(w["id"] != win["id"] for w in self.quorrin_windows()):
                    return
                time.sleep(0.1)
            log("the message box is still open; pressing Return again")
        raise Failure("the message box did not close on Return")

    def screenshot(self, png_path):
        """Saves a PNG (pointer included) and returns the raw RGB pixels (pointer left out)."""
        grab = [self.o.ffmpeg, "-loglevel", "error", "-f", "x11grab", "-video_size",
                f"{self.display.width}x{self.display.height}"]
        subprocess.run(grab + ["-i", self.display.name, "-frames:v", "1", "-y", str(png_path)],
                       env=self.env(), check=True, timeout=30)
        raw = subprocess.run(grab + ["-draw_mouse", "0", "-i", self.display.name, "-frames:v", "1",
                                     "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             env=self.env(), check=True, capture_output=True, timeout=30).stdout
        check(len(raw) == self.display.width * self.display.height * 3, "short screen grab")
        return Screen(raw, self.display.width)


class Screen:
    def __init__(self, raw, width):
        self.raw, self.width = raw, width

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])

    def matching(self, x0, y0, x1, y1, colour, tolerance):
        """(x, y) of every pixel in [x0, x1) x [y0, y1) within tolerance of colour."""
        return [(x, y) for y in range(y0, y1) for x in range(x0, x1)
                if all(abs(a - b) <= tolerance for a, b in zip(self.pixel(x, y), colour))]


def close_to(actual, expected, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(actual, expected))


class Launch:
    """One run of the launcher with the fake application's behaviour in its environment."""

    def __init__(self, harness, root, args, fake_env, name):
        self.harness = harness
        self.root = root
        self.record = root.parent / f"{name}-record.json"
        self.end_marker = root.parent / f"{name}-record.json.end"
        self.trace = root.parent / f"{name}-wine.log"
        self.command = [harness.o.wine, str(root / "launcher.exe"), *args]
        self.extra_env = {"QRN_FAKE_APP_RECORD": windows_path(self.record), **fake_env}
        self.restarts = 0
        self.start()

    def start(self):
        self.started = time.time()
        self.exited = None
        with open(self.trace, "w") as trace:
            self.process = subprocess.Popen(self.command, env=self.harness.env(self.extra_env),
                                            stdout=subprocess.DEVNULL, stderr=trace, cwd=self.harness.work)

    def restart_if_wine_failed(self):
        """Now and then a new wine session fails to start its desktop process on the fresh display
        ("no driver could be loaded"): every window the launcher asks for is refused, so it ends with
        code 1 before showing anything. That is the test machine's wine, not the launcher, so the
        session and the display are ended and the launcher is started again (at most twice)."""
        if self.restarts >= 2 or self.process.poll() is None:
            return
        if "nodrv_CreateWindow" not in self.trace.read_text(errors="replace"):
            return
        self.restarts += 1
        log("wine could not load its display driver; starting a new display, wine session and launcher")
        env = self.harness.env()
        try:
            subprocess.run([self.harness.o.wineserver, "-w"], env=env, timeout=15)
        except subprocess.TimeoutExpired:
            subprocess.run([self.harness.o.wineserver, "-k"], env=env, timeout=30)
        self.harness.restart_display()
        self.start()

    def running(self):
        self.restart_if_wine_failed()
        if self.process.poll() is None:
            return True
        if self.exited is None:
            self.exited = time.time()
        return False

    def wait(self, timeout):
        wait_for(lambda: not self.running(), timeout, "the launcher to end", interval=0.02)
        return self.process.returncode

    def read_record(self):
        check(self.record.exists(), "the application was not started (no record)")
        return json.loads(self.record.read_text())

    def message_texts(self):
        self.restart_if_wine_failed()
        texts = []
        for line in self.trace.read_text(errors="replace").splitlines():
            marker = 'MSGBOX_OnInit L"'
            if marker in line:
                body = line.split(marker, 1)[1]
                texts.append(decode_debugstr(body[:body.rfind('"')]))
        return texts


# --- scenarios -------------------------------------------------------------------------------------


def scenario_prefix(h):
    if (h.prefix / "system.reg").exists() and (h.prefix / "drive_c" / "windows").is_dir():
        log(f"reusing wine prefix {h.prefix}")
        return
    shutil.rmtree(h.prefix, ignore_errors=True)
    h.prefix.parent.mkdir(parents=True, exist_ok=True)
    h.start_display(1024, 768)
    log(f"creating wine prefix {h.prefix}")
    started = time.monotonic()
    subprocess.run([h.o.wine, "wineboot", "-i"], env=h.env(), check=True, timeout=240,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([h.o.wineserver, "-w"], env=h.env(), timeout=120)
    check((h.prefix / "system.reg").exists(), "wineboot did not create the prefix")
    log(f"prefix ready after {time.monotonic() - started:.1f} s")


def check_started_application(record, root):
    root_win = windows_path(root)
    app_win = root_win + "\\QRN resources\\Quorrin-App.exe"
    check(record["module"].lower() == app_win.lower(),
          f"started {record['module']!r}, expected {app_win!r}")
    check(record["current_directory"].lower() == root_win.lower(),
          f"current folder {record['current_directory']!r}, expected {root_win!r}")
    check(record["QRN_APP_ROOT"] is not None and record["QRN_APP_ROOT"].lower() == root_win.lower(),
          f"QRN_APP_ROOT in the application is {record['QRN_APP_ROOT']!r}")
    check(record["QRN_LAUNCHED_BY"] == "1",
          f"QRN_LAUNCHED_BY in the application is {record['QRN_LAUNCHED_BY']!r}")
    return app_win


def scenario_example(h):
    """The documented example: arguments --x and "a b", 1920 x 1080, ready after a while."""
    root = h.make_tree("example")
    h.start_display(1920, 1080)
    run = h.launch(root, ["--x", "a b"],
                   {"QRN_FAKE_APP_MODE": "ready", "QRN_FAKE_APP_DELAY_MS": "2500",
                    "QRN_FAKE_APP_LINGER_MS": "8000"})

    splash = wait_for(h.find_splash, 30, "the splash window")
    check((splash["x"], splash["y"], splash["width"], splash["height"]) == (557, 313, 806, 453),
          f"splash window at {splash}, expected 806x453 at (557, 313)")
    time.sleep(0.3)
    screen = h.screenshot(root.parent / "splash-1920x1080-no-image.png")
    # Without a picture: plain background, no shade over it, and nothing outside the window.
    for x, y in [(557, 313), (557 + 805, 313 + 452), (557 + 20, 313 + 200)]:
        check(screen.pixel(x, y) == SPLASH_BACKGROUND,
              f"pixel ({x}, {y}) is {screen.pixel(x, y)}, expected the background colour")
    check(screen.pixel(556, 312) == (0, 0, 0), "something drawn outside the splash window")

    code = run.wait(60)
    check(code == 0, f"launcher exit code {code} after the ready signal")
    check(not run.end_marker.exists() or run.end_marker.stat().st_mtime > run.exited,
          "the launcher waited for the application to end")
    record = run.read_record()
    app_win = check_started_application(record, root)
    check(record["command_line"] == f'"{app_win}" "--x" "a b"',
          f"command line {record['command_line']!r}")
    check(record["argv"][1:] == ["--x", "a b"], f"arguments {record['argv'][1:]!r}")
    check(record["parent_error"] is None and record["parent_entries"] > 0,
          f"could not read the launcher's environment: {record['parent_error']}")
    check(record["parent_QRN_APP_ROOT"] is None and record["parent_QRN_LAUNCHED_BY"] is None,
          "the launcher's own environment still holds the hand-shake variables")
    # Without a window manager wine waits 2 s for a hidden window to be withdrawn before it
    # lets go of it, so "at once" is about 2 s here; the application runs 8 s longer.
    closed_after = run.exited - record["acted_at_ms"] / 1000
    check(-0.5 < closed_after < 5, f"launcher ended {closed_after:.2f} s after the ready signal")
    check(run.message_texts() == [], f"unexpected message: {run.message_texts()}")
    log(f"ready: launcher ended {closed_after:.2f} s after the signal with code 0")
    wait_for(run.end_marker.exists, 30, "the application to end on its own")


def scenario_arguments(h):
    """No arguments, then arguments that need the standard escaping to arrive unchanged."""
    root = h.make_tree("arguments")
    h.start_display(1280, 720)
    fake = {"QRN_FAKE_APP_MODE": "ready", "QRN_FAKE_APP_DELAY_MS": "100",
            "QRN_FAKE_APP_LINGER_MS": "0"}

    run = h.launch(root, [], fake, name="no-arguments")
    check(run.wait(60) == 0, "launcher failed without arguments")
    record = run.read_record()
    app_win = check_started_application(record, root)
    check(record["command_line"] == f'"{app_win}"', f"command line {record['command_line']!r}")

    args = ["plain", "with blank", "", "  ", 'quote"inside', '"', '\\"', "trailing\\",
            "C:\\dir with blank\\", "\\\\server\\share\\", 'back\\\\"quote', "a\\\\b",
            "tab\there", '--name="x y"\\', "\u00fcber"]
    run = h.launch(root, args, fake, name="awkward-arguments")
    check(run.wait(60) == 0, "launcher failed with awkward arguments")
    record = run.read_record()
    check(record["argv"][1:] == args,
          f"arguments arrived as {record['argv'][1:]!r}, sent {args!r}")
    check(record["command_line"].startswith(f'"{app_win}" "plain" "with blank" "" "  " '),
          f"plain arguments were not passed verbatim: {record['command_line']!r}")
    log(f"{len(args)} arguments arrived unchanged: {record['command_line']}")


def scenario_app_ends_first(h):
    """The application ends without signalling: the failure message comes at once."""
    root = h.make_tree("app-ends-first")
    h.start_display(1920, 1080)
    run = h.launch(root, [], {"QRN_FAKE_APP_MODE": "exit", "QRN_FAKE_APP_DELAY_MS": "500",
                              "QRN_FAKE_APP_EXIT_CODE": "3"})
    box = wait_for(h.find_message_box, 60, "the failure message")
    shown = time.time()
    record = run.read_record()
    after_exit = shown - record["acted_at_ms"] / 1000
    check(after_exit < 10, f"failure message {after_exit:.1f} s after the application ended")
    check(h.find_splash() is not None, "the splash is gone while its message is shown")
    check(run.running(), "the launcher ended before the message was answered")
    wait_for(run.message_texts, 5, "the message text")
    check(run.message_texts() == [FAILED_TEXT], f"message texts {run.message_texts()}")
    h.answer_message_box(box)
    code = run.wait(30)
    check(code == 0, f"launcher exit code {code} after the failure message")
    check(h.find_splash() is None, "splash still shown after the launcher ended")
    log(f"failure message {after_exit:.2f} s after the application ended; exit code 0")


def scenario_time_out(h):
    """The application never signals: the message comes at the wait limit (4 s in the test
    build) and the application keeps running afterwards."""
    root = h.make_tree("time-out", launcher=h.o.short_wait_launcher)
    h.start_display(1920, 1080)
    run = h.launch(root, [], {"QRN_FAKE_APP_MODE": "silent", "QRN_FAKE_APP_DELAY_MS": "200",
                              "QRN_FAKE_APP_LINGER_MS": "9000"})
    box = wait_for(h.find_message_box, 60, "the time-out message")
    shown = time.time()
    record = run.read_record()
    # The wait began before the application's own start-up delay ran out.
    waited = shown - (record["acted_at_ms"] / 1000 - 0.2)
    check(waited >= 3.5, f"time-out message only {waited:.1f} s after the application started")
    check(not run.end_marker.exists(), "the application ended before the time-out")
    check(run.message_texts() == [FAILED_TEXT], f"message texts {run.message_texts()}")
    h.answer_message_box(box)
    check(run.wait(30) == 0, "launcher exit code not 0 after the time-out message")
    check(not run.end_marker.exists(), "the application ended together with the launcher")
    wait_for(run.end_marker.exists, 30, "the application to finish on its own")
    log(f"time-out message {waited:.1f} s after start; application kept running")


def scenario_missing_app(h):
    """No application executable: a message without any splash, exit code 1."""
    root = h.make_tree("missing-app", with_app=False)
    h.start_display(1920, 1080)
    run = h.launch(root, ["--x"], {})
    seen_splash = []

    def message_box():
        if h.find_splash() is not None:
            seen_splash.append(True)
        return h.find_message_box()

    box = wait_for(message_box, 60, "the missing-files message")
    check(not seen_splash, "a splash window was shown although the application is missing")
    wait_for(run.message_texts, 5, "the message text")
    check(run.message_texts() == [MISSING_TEXT], f"message texts {run.message_texts()}")
    h.answer_message_box(box)
    code = run.wait(30)
    check(code == 1, f"launcher exit code {code}, expected 1")
    check(not run.record.exists(), "something was started")
    log("missing-files message shown, exit code 1")


def scenario_splash(h):
    """A 4:3 picture on a 1280 x 720 screen: it covers the window, cut evenly at top and bottom,
    under the shade and the three lines of text."""
    width, height = 1200, 900
    top_stripe, bottom_stripe = (0, 0, 255), (0, 255, 0)
    left, right = (220, 60, 20), (20, 120, 220)

    def row(y):
        if y < 100:
            return [top_stripe] * width
        if y >= height - 100:
            return [bottom_stripe] * width
        return [left] * (width // 2) + [right] * (width - width // 2)

    def make(path):
        write_png(path, width, height, row)

    root = h.make_tree("splash", splash=make)
    h.start_display(1280, 720)
    run = h.launch(root, [], {"QRN_FAKE_APP_MODE": "ready", "QRN_FAKE_APP_DELAY_MS": "3000",
                              "QRN_FAKE_APP_LINGER_MS": "0"})
    win = wait_for(h.find_splash, 30, "the splash window")
    check((win["x"], win["y"], win["width"], win["height"]) == (371, 209, 537, 302),
          f"splash window at {win}, expected 537x302 at (371, 209)")
    time.sleep(0.5)
    screenshot = h.work / "splash" / "splash-1280x720.png"
    screen = h.screenshot(screenshot)
    x0, y0, w, h_ = 371, 209, 537, 302

    def shaded(colour):
        return tuple(round(c * 150 / 255) for c in colour)

    # The picture is 402 px tall in the window: 50 px are cut at the top and at the bottom, which
    # takes the two 45 px stripes out of sight.
    for x, y, colour in [(x0 + 2, y0 + 2, left), (x0 + w - 3, y0 + 2, right),
                         (x0 + 2, y0 + h_ - 3, left), (x0 + w - 3, y0 + h_ - 3, right)]:
        check(close_to(screen.pixel(x, y), shaded(colour), 6),
              f"pixel ({x}, {y}) is {screen.pixel(x, y)}, expected {shaded(colour)}")
    check(screen.pixel(x0 - 1, y0 - 1) == (0, 0, 0), "something drawn outside the window")

    bands = [("QRN", 151 - 54, 34 + 18, (0x39, 0xFF, 0x88), 50),
             ("Quorrin", 151 - 6, 28 + 18, (0xFF, 0xFF, 0xFF), 30),
             ("Loading, please wait", h_ - 52, 17 + 18, (0xE1, 0xE8, 0xF4), 40)]
    for text, top, band, colour, tolerance in bands:
        hits = screen.matching(x0, y0 + top, x0 + w, y0 + top + band, colour, tolerance)
        check(len(hits) > 15, f"{text!r}: no text pixels in its band")
        xs = [x for x, _ in hits]
        centre = (min(xs) + max(xs)) / 2 - x0
        check(abs(centre - w / 2) <= 4, f"{text!r} centred at {centre}, window middle {w / 2}")
        outside = screen.matching(x0, y0 + top - 12, x0 + w, y0 + top, colour, tolerance // 2)
        check(len(outside) < 3, f"{text!r}: text pixels above its band")

    check(run.wait(60) == 0, "launcher exit code not 0")
    log(f"splash screenshot: {screenshot}")


SCENARIOS = {
    "prefix": scenario_prefix,
    "example": scenario_example,
    "arguments": scenario_arguments,
    "app-ends-first": scenario_app_ends_first,
    "time-out": scenario_time_out,
    "missing-app": scenario_missing_app,
    "splash": scenario_splash,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ["wine", "wineserver", "xvfb", "xdotool", "ffmpeg", "prefix", "work", "launcher",
                 "short-wait-launcher", "fake-app"]:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()

    if options.scenario != "prefix":
        for program in [options.launcher, options.short_wait_launcher, options.fake_app]:
            if not Path(program).is_file():
                print(f"missing {program}: build the launcher_windows target first", file=sys.stderr)
                return 1
    harness = Harness(options)
    harness.work.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    failed = True
    try:
        SCENARIOS[options.scenario](harness)
        failed = False
    except Failure as error:
        print(f"FAILED: {error}", file=sys.stderr)
    finally:
        harness.finish(failed)
    log(f"{options.scenario}: {'failed' if failed else 'passed'} in "
        f"{time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
