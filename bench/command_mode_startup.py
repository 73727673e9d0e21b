#!/usr/bin/env python3
"""Median wall time of one command-mode start beside a bare interpreter start, same machine, same run.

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

env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}


def median_ms(cmd):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(samples)


with tempfile.TemporaryDirectory() as root:
    # A private installation copy, so the measurement never touches a real settings file.
    os.makedirs(os.path.join(root, "QRN resources"))
    exe = os.path.join(root, "QRN resources", "Quorrin-App")
    shutil.copy2(app, exe)
    subprocess.run([exe, "settings", "get", "--key", "window.width"], env=env, stdout=subprocess.DEVNULL)
    quorrin = median_ms([exe, "settings", "get", "--key", "window.width"])
    python = median_ms([sys.executable, "-c", "pass"])

print(f"command mode (settings get --key window.width): median {quorrin:.1f} ms over {runs} runs")
print(f"bare interpreter (python3 -c pass):             median {python:.1f} ms over {runs} runs")
print(f"ratio: {quorrin / python:.2f}")
