#!/usr/bin/env python3
"""Runs clang-tidy over a source folder with the build's compile commands.

The build compiles with gcc's precompiled headers, which clang cannot read. Each precompiled header
is therefore built once more with clang (same flags as the files that use it) and given to
clang-tidy, so the heavy Qt and JSON headers are parsed once per target instead of once per file.
When clang cannot build one, the files fall back to parsing their includes themselves.

Most of clang-tidy's time goes into the headers every file includes (the checks walk the whole
syntax tree, Qt's headers included), so the files of one folder that share their flags are checked
together, up to GROUP_SIZE at a time, as one translation unit that includes them. A group that fails
is checked again file by file, and only those results count: a clash between two files' internal
names, or a finding, is then reported against the file it belongs to.

usage: run_clang_tidy.py <run-clang-tidy> <build dir> <source folder>
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

GROUP_SIZE = 8
JOBS = 2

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

    selected = [e for e in commands if re.search(sources, e["file"])]
    groups = {}
    for entry in selected:
        args = entry["arguments"]
        flags = tuple(a for i, a in enumerate(args)
                      if a not in (entry["file"], "-o", "-c") and (i == 0 or args[i - 1] != "-o"))
        key = (entry["directory"], os.path.dirname(entry["file"]), flags)
        groups.setdefault(key, []).append(entry)
    units = []  # (file clang-tidy checks, the sources it stands for)
    unity_dir = os.path.join(tidy_db, "unity")
    os.makedirs(unity_dir, exist_ok=True)
    for (directory, folder, _), entries in sorted(groups.items(), key=lambda kv: kv[0][1]):
        entries.sort(key=lambda e: e["file"])
        for start in range(0, len(entries), GROUP_SIZE):
            chunk = entries[start:start + GROUP_SIZE]
            if len(chunk) == 1:
                units.append((chunk[0]["file"], [chunk[0]["file"]]))
                continue
            name = re.sub(r"[^A-Za-z0-9_]", "_", os.path.relpath(folder, "/")) + f"_{start // GROUP_SIZE}.cpp"
            unity = os.path.join(unity_dir, name)
            text = "".join(f'#include "{e["file"]}" // NOLINT(bugprone-suspicious-include)\n' for e in chunk)
            if not os.path.exists(unity) or open(unity, encoding="utf-8").read() != text:
                with open(unity, "w", encoding="utf-8") as f:
                    f.write(text)
            args = [unity if a == chunk[0]["file"] else a for a in chunk[0]["arguments"]]
            commands.append({"directory": directory, "file": unity, "arguments": args})
            units.append((unity, [e["file"] for e in chunk]))

    with open(os.path.join(tidy_db, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)

    runner_name = os.path.basename(runner).replace("run-clang-tidy", "clang-tidy").removesuffix(".py")
    tidy = shutil.which(runner_name) or shutil.which("clang-tidy")

    def check(path):
        result = subprocess.run([tidy, "-quiet", "-p", tidy_db, path], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    def check_unit(unit):
        path, files = unit
        code, output = check(path)
        if code == 0 or len(files) == 1:
            return [(files[0] if len(files) == 1 else path, code, output)]
        first = next((line for line in output.splitlines() if "error:" in line), "")
        print(f"{os.path.basename(path)}: checking its {len(files)} files one by one ({first.strip()[:300]})",
              flush=True)
        return [(f, *check(f)) for f in files]

    failed = 0
    units.sort(key=lambda u: -len(u[1]))  # the largest first, so the two workers finish together
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for results in pool.map(check_unit, units):
            for path, code, output in results:
                if code != 0:
                    failed += 1
                    print(f"clang-tidy found problems in {path}:\n{output}", flush=True)
    print(f"clang-tidy: {len(selected)} files in {len(units)} units, {failed} with problems")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
