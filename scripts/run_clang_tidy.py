#!/usr/bin/env python3
"""Runs clang-tidy over a source folder with the build's compile commands.

The build compiles with gcc's precompiled headers, which clang cannot read. Each precompiled header
is therefore built once more with clang (same flags as the files that use it) and given to
clang-tidy, so the heavy Qt and JSON headers are parsed once per target instead of once per file.
When clang cannot build one, the files fall back to parsing their includes themselves.

usage: run_clang_tidy.py <run-clang-tidy> <build dir> <source folder>
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

PCH_INCLUDE = re.compile(r"\s-include\s+(\S*cmake_pch\.hxx)")

def compile_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])

def header_args(args, header, output):
    """The arguments that build `header` as a clang precompiled header, from a source's arguments."""
    out, i = [shutil.which("clang++") or "clang++"], 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-c") or (a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx")):
            i += 1 if a == "-c" else 2
            continue
        if a != "-Winvalid-pch" and not a.endswith((".cpp", ".cc", ".cxx")):
            out.append(a)
        i += 1
    return out + ["-Wno-pragma-system-header-outside-header", "-Xclang", "-fno-pch-timestamp",
                  "-x", "c++-header", header, "-o", output]

def main() -> int:
    runner, build, sources = sys.argv[1:4]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    tidy_db = os.path.abspath(os.path.join(build, "tidy"))
    os.makedirs(tidy_db, exist_ok=True)

    built = {}  # gcc precompiled header -> clang .pch path, or None when clang could not build it
    for entry in commands:
        args = compile_args(entry)
        header = next((args[i + 1] for i, a in enumerate(args[:-1])
                       if a == "-include" and args[i + 1].endswith("cmake_pch.hxx")), None)
        if header is None or not re.search(sources, entry["file"]):
            entry["arguments"] = [a for a in args if a != "-Winvalid-pch"]
            entry.pop("command", None)
            continue
        if header not in built:
            pch = os.path.join(tidy_db, re.sub(r"[^A-Za-z0-9_.]", "_", os.path.relpath(header, build)) + ".pch")
            result = subprocess.run(header_args(args, header, pch), cwd=entry["directory"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if result.returncode != 0:
                print(f"clang could not precompile {header}; its files parse their own includes:\n"
                      f"{result.stderr[:2000]}", file=sys.stderr)
            built[header] = pch if result.returncode == 0 else None
        out, i = [], 0
        while i < len(args):
            if args[i] == "-include" and args[i + 1] == header:
                if built[header]:
                    out += ["-include-pch", built[header]]
                i += 2
                continue
            if args[i] != "-Winvalid-pch":
                out.append(args[i])
            i += 1
        entry["arguments"] = out
        entry.pop("command", None)

    with open(os.path.join(tidy_db, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)
    return subprocess.call([runner, "-quiet", "-j", "2", "-p", tidy_db, sources])

if __name__ == "__main__":
    sys.exit(main())
