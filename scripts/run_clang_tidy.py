#!/usr/bin/env python3
"""Runs clang-tidy over a source folder with the build's compile commands.

The build compiles with gcc's precompiled headers; clang cannot read those, so the commands are
given to clang-tidy without the precompiled-header include (every source includes what it uses).

usage: run_clang_tidy.py <run-clang-tidy> <build dir> <source folder>
"""
import json
import os
import re
import subprocess
import sys


def main() -> int:
    runner, build, sources = sys.argv[1:4]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    pch = re.compile(r"\s-include\s+\S*cmake_pch\.hxx|\s-Winvalid-pch")
    for entry in commands:
        if "command" in entry:
            entry["command"] = pch.sub("", entry["command"])
        if "arguments" in entry:
            args, out, i = entry["arguments"], [], 0
            while i < len(args):
                if args[i] == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
                    i += 2
                    continue
                if args[i] != "-Winvalid-pch":
                    out.append(args[i])
                i += 1
            entry["arguments"] = out
    tidy_db = os.path.join(build, "tidy")
    os.makedirs(tidy_db, exist_ok=True)
    with open(os.path.join(tidy_db, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)
    return subprocess.call([runner, "-quiet", "-j", "2", "-p", tidy_db, sources])


if __name__ == "__main__":
    sys.exit(main())
