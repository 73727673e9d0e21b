#!/usr/bin/env python3
"""The Windows build recipe cannot run here; this checks what can be checked on Linux: CMake accepts
the presets file, the MSVC preset uses the vcpkg toolchain and Qt, the vcpkg manifest is valid JSON
naming the libraries the build finds with find_package, and its version is the project's. When
makensis is installed, the installer settings also make a real installer from stand-in files, whose
script must install per user into %LOCALAPPDATA%\Programs\Quorrin without asking for elevation and
start launcher.exe from the installation root."""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# find_package names in the top-level CMakeLists.txt and the vcpkg port that provides each.
VCPKG_PORTS = {"nlohmann_json": "nlohmann-json", "CURL": "curl", "spdlog": "spdlog",
               "GIF": "giflib", "PNG": "libpng", "GTest": "gtest", "benchmark": "benchmark"}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    opts = parser.parse_args()
    src = os.path.abspath(opts.source_dir)

    proc = subprocess.run([opts.cmake, "--list-presets=all"], cwd=src, capture_output=True, text=True)
    if proc.returncode != 0:
        fail("cmake rejects CMakePresets.json:\n" + proc.stdout + proc.stderr)

    with open(os.path.join(src, "CMakePresets.json"), encoding="utf-8") as f:
        presets = json.load(f)
    configure = {p["name"]: p for p in presets["configurePresets"]}
    msvc = configure.get("windows-msvc")
    if msvc is None:
        fail("no windows-msvc configure preset")
    if not msvc.get("toolchainFile", "").endswith("scripts/buildsystems/vcpkg.cmake"):
        fail("the MSVC preset does not use the vcpkg toolchain")
    if "QT_ROOT_DIR" not in msvc["cacheVariables"].get("CMAKE_PREFIX_PATH", ""):
        fail("the MSVC preset does not point CMAKE_PREFIX_PATH at Qt")
    if "Visual Studio" not in msvc.get("generator", ""):
        fail("the MSVC preset does not use a Visual Studio generator")
    package = [p for p in presets.get("packagePresets", []) if p["configurePreset"] == "windows-msvc"]
    if not package or "NSIS" not in package[0]["generators"]:
        fail("no NSIS package preset for the MSVC build")

    with open(os.path.join(src, "vcpkg.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        top = f.read()
    version = re.search(r"project\(Quorrin VERSION ([0-9.]+)", top).group(1)
    if manifest.get("version") != version:
        fail("vcpkg.json version %s differs from the project's %s" % (manifest.get("version"), version))
    deps = {d if isinstance(d, str) else d["name"] for d in manifest["dependencies"]}
    used = set(re.findall(r"find_package\((\w+)", top))
    for name, port in VCPKG_PORTS.items():
        if (name in used or name in ("GTest", "benchmark")) and port not in deps:
            fail("vcpkg.json lacks %s (find_package(%s))" % (port, name))
    makensis = shutil.which("makensis")
    if makensis:
        check_installer(src, opts.cmake)
    else:
        print("makensis not found: the installer itself is not made")
    print("OK")


def check_installer(src, cmake):
    cpack = os.path.join(os.path.dirname(cmake), "cpack")
    with tempfile.TemporaryDirectory(prefix="qrn-nsis-") as work:
        project = os.path.join(src, "tests/packaging/nsis_project")
        for cmd in ([cmake, "-S", project, "-B", work, "-DQRN_SOURCE_DIR=" + src],
                    [cpack, "-G", "NSIS"]):
            proc = subprocess.run(cmd, cwd=work, capture_output=True, text=True)
            if proc.returncode != 0:
                fail("%s failed:\n%s%s" % (cmd[0], proc.stdout, proc.stderr))
        if not glob.glob(os.path.join(work, "quorrin-*.exe")):
            fail("cpack made no installer")
        scripts = glob.glob(os.path.join(work, "_CPack_Packages/*/NSIS/project.nsi"))
        with open(scripts[0], encoding="utf-8", errors="replace") as f:
            nsi = f.read()
        if 'InstallDir "$LOCALAPPDATA\\Programs\\Quorrin"' not in nsi:
            fail("the installer does not install into the user's programs folder")
        levels = re.findall(r"^\s*RequestExecutionLevel (\w+)", nsi, re.M)
        if not levels or levels[-1] != "user":
            fail("the installer asks for elevation: %s" % levels)
        if '"$INSTDIR\\.\\launcher.exe"' not in nsi:
            fail("the Start menu entry does not start the launcher in the installation root")


if __name__ == "__main__":
    main()
