#!/usr/bin/env python3
"""Fails when an include inside quorrin/ points the wrong way between the window's folders.

The window library is layered: gui/app/ (start-up and the tab registry's rows) above gui/tabs/ (the
pages) above gui/shell/ and gui/widgets/, and all of it above the engine. So:
  - the engine includes nothing of gui/;
  - shell/ and widgets/ include no page and nothing of app/;
  - a page (a folder gui/tabs/<id>/ or a file gui/tabs/<id>.h/.cpp) includes no other page and
    nothing of app/; it asks the window for another tool's work (MainWindow::route_to).
Only quoted includes of the form "quorrin/..." are looked at; that is how the code names its own files.

Usage: check_gui_includes.py <source root>   (prints every offending include, exit code 1 if any)
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(quorrin/[^"]+)"', re.MULTILINE)

# Includes that break the rules and are being removed elsewhere, each as (file, included file).
# Keep this list empty: an entry is a debt, not a permission.
KNOWN_EXCEPTIONS: set = set()


def layer(path: str):
    """(layer, page id) of a path relative to the source root; page id only for pages."""
    parts = path.split("/")
    if parts[:2] != ["quorrin", "gui"]:
        return ("engine" if parts[:2] == ["quorrin", "engine"] else "other", None)
    if len(parts) < 4:
        return ("gui", None)
    folder = parts[2]
    if folder == "tabs":
        # gui/tabs/<id>/... or gui/tabs/<id>.h
        page = parts[3] if len(parts) > 4 else parts[3].split(".")[0]
        return ("tabs", page)
    return (folder, None)


def violation(source: str, target: str):
    src_layer, src_page = layer(source)
    dst_layer, dst_page = layer(target)
    if src_layer == "engine" and target.startswith("quorrin/gui/"):
        return "the engine includes the window library"
    if src_layer in ("shell", "widgets") and dst_layer in ("tabs", "app"):
        return f"{src_layer}/ includes {'a page' if dst_layer == 'tabs' else 'the assembly above the pages'}"
    if src_layer == "tabs" and dst_layer == "app":
        return "a page includes the assembly above the pages"
    if src_layer == "tabs" and dst_layer == "tabs" and src_page != dst_page:
        return f"page {src_page} includes page {dst_page}"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = []
    used_exceptions = set()
    for file in sorted((root / "quorrin").rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        source = file.relative_to(root).as_posix()
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            reason = violation(source, target)
            if not reason:
                continue
            if (source, target) in KNOWN_EXCEPTIONS:
                used_exceptions.add((source, target))
                continue
            problems.append(f"{source}: includes {target}: {reason}")
    for source, target in sorted(KNOWN_EXCEPTIONS - used_exceptions):
        print(f"note: the known exception {source} -> {target} is gone; remove it from {pathlib.Path(__file__).name}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point the wrong way between the window's folders")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
