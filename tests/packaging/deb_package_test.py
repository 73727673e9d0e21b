#!/usr/bin/env python3
"""Builds the Debian package from a finished build, unpacks it into a throw-away root with dpkg -x and
runs the installed program through its start script, as a user's menu entry would.

Checks: the package's name, version and dependencies (each alternative group names a package this
Debian knows); the files a desktop expects (start script, program, menu entry, icons, assets); and
that `settings get` and `commands schema` succeed from the unpacked tree with a fresh home folder,
writing the settings and logs into that user's application root and nowhere else.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=False, capture_output=True, text=True, **kwargs)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def known_package(name):
    # Installed here, or in the package lists: either way a name apt can resolve.
    if run(["dpkg-query", "-W", name]).returncode == 0:
        return True
    return run(["apt-cache", "show", name]).returncode == 0


def check_depends(depends):
    groups = [g.strip() for g in depends.split(",") if g.strip()]
    for group in groups:
        names = [re.sub(r"\s*\(.*\)", "", alt).strip() for alt in group.split("|")]
        if not any(known_package(n) for n in names):
            fail("no package of dependency group '%s' is known to this system" % group)
    for needed in ("libqt6core6", "libqt6gui6", "libqt6widgets6", "libcurl4", "libgif7",
                   "ffmpeg", "qt6-image-formats-plugins"):
        if not any(re.sub(r"\s*\(.*\)", "", alt).strip() == needed
                   for g in groups for alt in g.split("|")):
            fail("Depends lacks %s: %s" % (needed, depends))
    print("Depends: " + depends)


def run_command(script, home, args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QRN_")}
    env.pop("XDG_DATA_HOME", None)
    env["HOME"] = home
    proc = run([script] + args, env=env, cwd=home, timeout=60)
    if proc.returncode != 0:
        fail("%s exited with %d\nstdout: %s\nstderr: %s" % (" ".join(args), proc.returncode,
                                                             proc.stdout, proc.stderr))
    try:
        result = json.loads(proc.stdout)
    except ValueError:
        fail("%s printed no JSON document: %r" % (" ".join(args), proc.stdout[:400]))
    if result.get("success") is not True:
        fail("%s did not succeed: %s" % (" ".join(args), proc.stdout[:400]))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cpack", default="cpack")
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qrn-deb-") as work:
        packages = os.path.join(work, "packages")
        proc = run([opts.cpack, "-G", "DEB", "--config",
                    os.path.join(opts.build_dir, "CPackConfig.cmake"), "-B", packages])
        if proc.returncode != 0:
            fail("cpack failed:\n" + proc.stdout + proc.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = os.path.join(packages, "quorrin_%s_%s.deb" % (opts.version, arch))
        if not os.path.isfile(deb):
            fail("no %s among %s" % (os.path.basename(deb), os.listdir(packages)))

        fields = {f: run(["dpkg-deb", "-f", deb, f]).stdout.strip()
                  for f in ("Package", "Version", "Depends")}
        if fields["Package"] != "quorrin" or fields["Version"] != opts.version:
            fail("unexpected control fields %s" % fields)
        check_depends(fields["Depends"])

        root = os.path.join(work, "root")
        proc = run(["dpkg", "-x", deb, root])
        if proc.returncode != 0:
            fail("dpkg -x failed: " + proc.stderr)
        usr = os.path.join(root, "usr")
        # The modules the program loads on first use sit beside it.
        expected = ["bin/quorrin", "lib/quorrin/Quorrin-App", "lib/quorrin/quorrin_progress_socket.so",
                    "share/applications/quorrin.desktop",
                    "share/icons/hicolor/scalable/apps/quorrin.svg",
                    "share/quorrin/assets/splash/quorrin-splash.png",
                    "share/quorrin/assets/overlays/zelmark.png",
                    "share/quorrin/assets/comfyui/workflows/qrn w22 i2v.json",
                    "share/quorrin/assets/icons/originals", "share/doc/quorrin/guide/README.md"]
        expected += ["share/icons/hicolor/%dx%d/apps/quorrin.png" % (s, s) for s in ICON_SIZES]
        if os.path.exists(os.path.join(opts.build_dir, "app", "QRN resources", "quorrin_openpose_3d.so")):
            expected.append("lib/quorrin/quorrin_openpose_3d.so")
        missing = [p for p in expected if not os.path.exists(os.path.join(usr, p))]
        if missing:
            fail("missing from the package: %s" % missing)
        if not os.access(os.path.join(usr, "bin/quorrin"), os.X_OK):
            fail("the start script is not executable")
        validate = shutil.which("desktop-file-validate")
        if validate:
            proc = run([validate, os.path.join(usr, "share/applications/quorrin.desktop")])
            if proc.returncode != 0:
                fail("desktop-file-validate: " + proc.stdout + proc.stderr)

        home = os.path.join(work, "home")
        os.makedirs(home)
        script = os.path.join(usr, "bin/quorrin")
        got = run_command(script, home, ["settings", "get", "--key", "window.width"])
        print("settings get: " + json.dumps(got)[:200])
        # The user's overlay folder is theirs: a replaced shipped overlay survives the next start.
        own_overlay = os.path.join(home, ".local/share/quorrin/QRN resources/assets/overlays/zelmark.png")
        if not os.path.isfile(own_overlay):
            fail("the shipped overlay was not copied to the user's overlay folder")
        with open(own_overlay, "wb") as f:
            f.write(b"replaced by the user")
        schema = run_command(script, home, ["commands", "schema"])
        with open(own_overlay, "rb") as f:
            if f.read() != b"replaced by the user":
                fail("starting again overwrote the user's overlay")
        if "settings" not in json.dumps(schema):
            fail("commands schema does not list the settings section")

        app_root = os.path.join(home, ".local/share/quorrin")
        resources = os.path.join(app_root, "QRN resources")
        for p in ("config", "logs/latest-bootstrap.log", "output"):
            where = os.path.join(app_root if p == "output" else resources, p)
            if not os.path.exists(where):
                fail("the user's application root lacks %s" % where)
        splash = os.path.join(resources, "assets/splash")
        if not os.path.islink(splash) or not os.path.isfile(os.path.join(splash, "quorrin-splash.png")):
            fail("the user's assets do not link to the installed ones")
        if os.path.islink(os.path.join(resources, "assets/overlays")):
            fail("the overlay folder must be the user's own, not a link into the installation")
        # Nothing was written into the installed tree.
        shipped = {os.path.basename(p) for p in expected if p.startswith("lib/quorrin/")}
        for dirpath, _dirs, files in os.walk(os.path.join(usr, "lib/quorrin")):
            extra = [f for f in files if f not in shipped]
            if extra:
                fail("files written beside the program: %s in %s" % (extra, dirpath))
    print("OK")


if __name__ == "__main__":
    main()
