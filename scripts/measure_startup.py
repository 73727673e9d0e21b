#!/usr/bin/env python3
"""Time from process start to the "main window shown" step line of Quorrin-App's window mode.

Starts the built application several times (stand-alone, so the in-app splash is part of what is
measured), reads the step line's time stamp from "latest-debug.log" and stops the application again.
Needs a display: run it under Xvfb, for example
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 scripts/measure_startup.py
or pass --offscreen to use Qt's offscreen platform instead.
"""

import argparse
import datetime
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import time

STEP = "OK: main window shown"


def parse_stamp(line: str) -> float:
    # "2025-01-31 14:05:09,042 [INFO] ..." in local time
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def one_run(app: pathlib.Path, log: pathlib.Path, env: dict, timeout: float) -> float:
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
                text = log.read_text(encoding="utf-8", errors="replace")
            except FileNotFoundError:
                text = ""
            for line in text.splitlines():
                if STEP in line and parse_stamp(line) >= started - 0.001:
                    return parse_stamp(line) - started
            time.sleep(0.01)
        raise RuntimeError("no 'main window shown' line within the time limit")
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QRN_BUILD_DIR", str(here / "build")))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--offscreen", action="store_true", help="use QT_QPA_PLATFORM=offscreen")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    resources = pathlib.Path(args.build) / "app" / "QRN resources"
    app = resources / ("Quorrin-App.exe" if os.name == "nt" else "Quorrin-App")
    if not app.exists():
        print(f"not built: {app}", file=sys.stderr)
        return 1
    env = dict(os.environ)
    env.pop("QRN_LAUNCHED_BY", None)
    if args.offscreen:
        env["QT_QPA_PLATFORM"] = "offscreen"
    elif "DISPLAY" not in env and "WAYLAND_DISPLAY" not in env and os.name != "nt":
        print("no display: run under xvfb-run or pass --offscreen", file=sys.stderr)
        return 1

    log = resources / "logs" / "latest-debug.log"
    times = [one_run(app, log, env, args.timeout) for _ in range(args.runs)]
    ms = [round(t * 1000) for t in times]
    print(f"process start -> 'main window shown': first run {ms[0]} ms, "
          f"median {round(statistics.median(times) * 1000)} ms, min {min(ms)} ms, max {max(ms)} ms "
          f"over {len(ms)} runs: {ms}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
