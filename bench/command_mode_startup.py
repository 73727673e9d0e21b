#!/usr/bin/env python3
"""Wall time of one command-mode start beside a bare interpreter start, side by side in one run.

Columns, each the median over the runs, taken in turn (so a change in the machine's load hits both
alike):
  quorrin   Quorrin-App settings get --key window.width, from a private copy of the installation
  python3   /usr/bin/python3 -c pass (Debian's interpreter, the yardstick of a small program's start)
then the ratio, with the machine's load average. A benchmark, not a test.

Usage: bench/command_mode_startup.py [path/to/Quorrin-App] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
app = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "app", "QRN resources", "Quorrin-App")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 41
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def once_ms(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000.0


with tempfile.TemporaryDirectory() as root:
    # A private installation copy, so the measurement never touches a real settings file.
    os.makedirs(os.path.join(root, "QRN resources"))
    exe = os.path.join(root, "QRN resources", "Quorrin-App")
    shutil.copy2(app, exe)
    command = [exe, "settings", "get", "--key", "window.width"]
    bare = [PYTHON, "-c", "pass"]
    # One start of each first, unmeasured: the page cache then holds both programs and their libraries.
    once_ms(command)
    once_ms(bare)
    samples = {"quorrin": [], "python3": []}
    for _ in range(runs):
        samples["quorrin"].append(once_ms(command))
        samples["python3"].append(once_ms(bare))

quorrin = statistics.median(samples["quorrin"])
python = statistics.median(samples["python3"])
load = ", ".join(f"{v:.2f}" for v in os.getloadavg())
print(f"process start -> exit, median of {runs} (load average {load})")
print(f"  {'quorrin settings get':<22}{quorrin:>7.1f} ms   (settings get --key window.width)")
print(f"  {'python3 -c pass':<22}{python:>7.1f} ms   ({PYTHON})")
print(f"ratio quorrin / python3: {quorrin / python:.2f}")
