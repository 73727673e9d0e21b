#!/usr/bin/env python3
"""Runs clang-tidy over a source folder with the build's compile commands.

The build compiles with gcc's precompiled headers, which clang cannot read. Each precompiled header
is therefore built once more with clang (same flags as the files that use it) and given to
clang-tidy, so the heavy Qt and JSON headers are parsed once per target instead of once per file.
When clang cannot build one, the files fall back to parsing their includes themselves.

Most of clang-tidy's time goes into the headers every file includes (the checks walk the whole
syntax tree, Qt's headers included: about 20 s of CPU per translation unit before the first line of
our own), so the files that share their flags (one library) are checked together, in a few groups of
up to GROUP_SIZE files, as one translation unit that includes them. Files of one library may
clash when included together (two files' internal helpers of the same name), so a group is first
compiled by clang alone (a few seconds with the precompiled header); one that does not compile is
split in halves until its parts do. A group that compiles but has findings is split the same way and
checked again, down to single files, and only the single files' results count: a finding is reported
against the file it belongs to.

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

GROUP_SIZE = 16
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

def expand_unity_sources(commands):
    """A build that compiles files in batches lists the batch files; each file in one stands for itself
    here, with the batch's flags."""
    out = []
    for entry in commands:
        if not re.search(r"/Unity/unity_[0-9]+_cxx\.cxx$", entry["file"]):
            out.append(entry)
            continue
        with open(entry["file"], encoding="utf-8") as f:
            sources = re.findall(r'^#include "([^"]+)"', f.read(), re.MULTILINE)
        args = compile_args(entry)
        for source in sources:
            out.append({"directory": entry["directory"], "file": source,
                        "arguments": [source if a == entry["file"] else a for a in args]})
    return out

def main() -> int:
    runner, build, sources = sys.argv[1:4]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = expand_unity_sources(json.load(f))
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
        groups.setdefault((entry["directory"], flags), []).append(entry)
    unity_dir = os.path.join(tidy_db, "unity")
    os.makedirs(unity_dir, exist_ok=True)
    unity_entries = {}  # tuple of sources -> the compile entry of the file that includes them

    def unit_for(files, template):
        """The file clang-tidy checks for `files`: the file itself, or a generated one including them."""
        if len(files) == 1:
            return files[0]
        key = tuple(files)
        if key not in unity_entries:
            base = re.sub(r"[^A-Za-z0-9_]", "_", os.path.relpath(os.path.commonpath(files), "/"))
            unity = os.path.join(unity_dir, f"{base}_{len(unity_entries)}.cpp")
            text = "".join(f'#include "{f}" // NOLINT(bugprone-suspicious-include)\n' for f in files)
            if not os.path.exists(unity) or open(unity, encoding="utf-8").read() != text:
                with open(unity, "w", encoding="utf-8") as f:
                    f.write(text)
            args = [unity if a == template["file"] else a for a in template["arguments"]]
            unity_entries[key] = {"directory": template["directory"], "file": unity, "arguments": args}
        return unity_entries[key]["file"]

    units = []  # (sources, the compile entry their flags come from)
    for (_, _), entries in sorted(groups.items(), key=lambda kv: kv[1][0]["file"]):
        entries.sort(key=lambda e: e["file"])
        count = -(-len(entries) // GROUP_SIZE)  # as few groups as GROUP_SIZE allows, of even sizes
        size = -(-len(entries) // count)
        for start in range(0, len(entries), size):
            chunk = entries[start:start + size]
            units.append(([e["file"] for e in chunk], chunk[0]))
    # Every split a failing group may need is known in advance, so one compile database serves all.
    def halves(files, template):
        unit_for(files, template)
        if len(files) > 1:
            middle = len(files) // 2
            halves(files[:middle], template)
            halves(files[middle:], template)
    for files, template in units:
        halves(files, template)
    commands.extend(unity_entries.values())

    with open(os.path.join(tidy_db, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)

    runner_name = os.path.basename(runner).replace("run-clang-tidy", "clang-tidy").removesuffix(".py")
    tidy = shutil.which(runner_name) or shutil.which("clang-tidy")

    def check(path):
        result = subprocess.run([tidy, "-quiet", "-p", tidy_db, path], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    entries_by_file = {e["file"]: e for e in commands}
    clang = shutil.which("clang++") or "clang++"

    def compiles(path):
        entry = entries_by_file[path]
        args = [a for a in entry["arguments"][1:] if a not in ("-c", "-Werror")]
        if "-o" in args:
            del args[args.index("-o"):args.index("-o") + 2]
        result = subprocess.run([clang, *args, "-fsyntax-only", "-w"], cwd=entry["directory"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return result.returncode == 0

    def check_unit(files, template):
        path = unit_for(files, template)
        if len(files) > 1 and not compiles(path):
            reason = "they do not compile together"
        else:
            code, output = check(path)
            if code == 0 or len(files) == 1:
                return [(path, code, output)]
            reason = next((line for line in output.splitlines() if "error:" in line), "").strip()[:300]
        print(f"{os.path.basename(path)}: checking its {len(files)} files in two halves ({reason})", flush=True)
        middle = len(files) // 2
        return check_unit(files[:middle], template) + check_unit(files[middle:], template)

    failed = 0
    units.sort(key=lambda u: -len(u[0]))  # the largest first, so the two workers finish together
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for results in pool.map(lambda unit: check_unit(*unit), units):
            for path, code, output in results:
                if code != 0:
                    failed += 1
                    print(f"clang-tidy found problems in {path}:\n{output}", flush=True)
    print(f"clang-tidy: {len(selected)} files in {len(units)} units, {failed} with problems")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
