#!/usr/bin/env python3
"""Time from process start to "main window shown" of Quorrin-App, beside two anchors, in one run.

Columns, each the median over --runs starts taken in turn (so a change in the machine's load hits all
of them alike):
  quorrin   the built application with all eleven tabs (development mode), started as the launcher
            starts it (no in-app splash; --splash for a stand-alone start): the time stamp of its
            "main window shown" step line in "latest-debug.log"
  c++ qt    bench/bare_qt_window.cpp: a plain Qt Widgets window of eleven simple pages (built into
            <build>/bench/ on first use)
  pyqt6     bench/bare_qt_window.py: the same window in PyQt6 with /usr/bin/python3 (skipped when
            PyQt6 is not installed; Debian's python3-pyqt6)
then the ratios to the C++ anchor, and Quorrin's start-up broken down by step line (medians).

The application runs from a private copy of the installation tree, so no real settings or logs are
touched. Needs a display: run it under Xvfb, for example
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 scripts/measure_startup.py
or pass --offscreen to use Qt's offscreen platform instead. A benchmark, not a test: figures depend
on the machine and its load (the load average is printed with them).
"""

import argparse
import datetime
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SHOWN = "OK: main window shown"
STEP = re.compile(r"\[STEP \d+\] OK: (.*?)(?: \| next=.*)?$")
BUILT = re.compile(r"Built the (\S+) page in")
PYTHON = "/usr/bin/python3"


def parse_stamp(line: str) -> float:
    # "2025-01-31 14:05:09,042 [INFO] ..." in local time
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def quorrin_run(app: pathlib.Path, log: pathlib.Path, env: dict, timeout: float):
    """(seconds to "main window shown", [(step, seconds since process start)])."""
    started = time.time()
    process = subprocess.Popen([str(app)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = started + timeout
        while time.time() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"the application ended early with exit code {process.returncode}")
            # The debug log is emptied by every start; until this run has done so it still holds the
            # previous run's lines, which are older than this run's start.
            try:
                lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
            except FileNotFoundError:
                lines = []
            lines = [line for line in lines if len(line) > 23 and line[4] == "-" and parse_stamp(line) >= started - 0.001]
            if any(SHOWN in line for line in lines):
                steps = [("session started (libraries loaded, logging set up)", parse_stamp(lines[0]) - started)]
                for line in lines:
                    match = STEP.search(line)
                    if match:
                        steps.append((match.group(1), parse_stamp(line) - started))
                    elif BUILT.search(line):
                        steps.append((f"{BUILT.search(line).group(1)} page built", parse_stamp(line) - started))
                    if SHOWN in line:
                        return parse_stamp(line) - started, steps
            time.sleep(0.005)
        raise RuntimeError("no 'main window shown' line within the time limit")
    finally:
        stop(process)


def anchor_run(command: list, env: dict, timeout: float) -> float:
    started = time.time()
    out = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout,
                         check=True, text=True).stdout
    return int(out.strip().splitlines()[-1]) / 1000.0 - started


def build_anchor(build: pathlib.Path) -> pathlib.Path:
    exe = build / "bench" / "bare_qt_window"
    subprocess.run(["cmake", "--build", str(build), "--target", "bare_qt_window"], check=True,
                   stdout=subprocess.DEVNULL)
    return exe


def has_pyqt6() -> bool:
    return os.path.exists(PYTHON) and subprocess.run(
        [PYTHON, "-c", "import PyQt6.QtWidgets"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QRN_BUILD_DIR", str(here / "build")))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--offscreen", action="store_true", help="use QT_QPA_PLATFORM=offscreen")
    parser.add_argument("--splash", action="store_true", help="start stand-alone, with the in-app splash")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--resources", help="the 'QRN resources' folder to time (default: the build's), "
                        "for comparing another build against the same anchors")
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    resources = pathlib.Path(args.resources).resolve() if args.resources else build / "app" / "QRN resources"
    app_name = "Quorrin-App.exe" if os.name == "nt" else "Quorrin-App"
    if not (resources / app_name).exists():
        print(f"not built: {resources / app_name}", file=sys.stderr)
        return 1
    env = dict(os.environ)
    if args.splash:
        env.pop("QRN_LAUNCHED_BY", None)
    else:
        env["QRN_LAUNCHED_BY"] = "1"
    if args.offscreen:
        env["QT_QPA_PLATFORM"] = "offscreen"
    elif "DISPLAY" not in env and "WAYLAND_DISPLAY" not in env and os.name != "nt":
        print("no display: run under xvfb-run or pass --offscreen", file=sys.stderr)
        return 1

    anchor = build_anchor(build)
    pyqt6 = has_pyqt6()
    script = here / "bench" / "bare_qt_window.py"
    columns = {"quorrin": [], "c++ qt": [], "pyqt6": []}
    steps = {}
    with tempfile.TemporaryDirectory() as root:
        # A private installation with the development-mode marker: all eleven tabs.
        copy = pathlib.Path(root) / "QRN resources"
        shutil.copytree(resources, copy, ignore=shutil.ignore_patterns("logs", "config"))
        (copy / "config").mkdir()
        (copy / "config" / "development_mode.local").write_text("")
        app = copy / app_name
        log = copy / "logs" / "latest-debug.log"
        # One start first, unmeasured: the page cache then holds every program and library for all.
        quorrin_run(app, log, env, args.timeout)
        anchor_run([str(anchor)], env, args.timeout)
        if pyqt6:
            anchor_run([PYTHON, str(script)], env, args.timeout)
        for _ in range(args.runs):
            shown, lines = quorrin_run(app, log, env, args.timeout)
            columns["quorrin"].append(shown)
            previous = 0.0
            for name, at in lines:
                steps.setdefault(name, []).append(at - previous)
                previous = at
            columns["c++ qt"].append(anchor_run([str(anchor)], env, args.timeout))
            if pyqt6:
                columns["pyqt6"].append(anchor_run([PYTHON, str(script)], env, args.timeout))

    def ms(values):
        return round(statistics.median(values) * 1000)

    load = ", ".join(f"{v:.2f}" for v in os.getloadavg()) if hasattr(os, "getloadavg") else "n/a"
    mode = "stand-alone with splash" if args.splash else "as the launcher starts it"
    print(f"process start -> window shown, median of {args.runs} ({mode}, "
          f"{'offscreen' if args.offscreen else 'display'}; load average {load})")
    print(f"  {'quorrin (11 tabs)':<20}{ms(columns['quorrin']):>6} ms   {[round(t * 1000) for t in columns['quorrin']]}")
    print(f"  {'c++ qt (11 pages)':<20}{ms(columns['c++ qt']):>6} ms   {[round(t * 1000) for t in columns['c++ qt']]}")
    if pyqt6:
        print(f"  {'pyqt6 (11 pages)':<20}{ms(columns['pyqt6']):>6} ms   {[round(t * 1000) for t in columns['pyqt6']]}")
    else:
        print(f"  {'pyqt6 (11 pages)':<20}{'-':>6}      skipped: PyQt6 is not installed for {PYTHON}")
    cpp = statistics.median(columns["c++ qt"])
    print(f"ratio quorrin / c++ qt: {statistics.median(columns['quorrin']) / cpp:.2f}"
          + (f"   pyqt6 / c++ qt: {statistics.median(columns['pyqt6']) / cpp:.2f}" if pyqt6 else ""))
    print("quorrin by step (median ms since the line before):")
    for name, values in steps.items():
        print(f"  {ms(values):>5}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
