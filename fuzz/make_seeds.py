#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from the repository's test fixtures:
the JSON documents written inline in the engine tests, the workflow files in tests/data, and small
images made with ffmpeg. Rerun after adding fixtures; regression seeds (named regression-*) are kept."""
import hashlib
import json
import pathlib
import re
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

# Test files whose inline JSON documents seed each target.
SOURCES = {
    "settings": ["tests/engine/core/config_test.cpp", "tests/engine/commands/commands_test.cpp"],
    "scenario": ["tests/engine/scenarios/scenario_document_test.cpp", "tests/engine/scenarios/scenario_settings_test.cpp"],
    "checkpoint": ["tests/engine/video/encode_merge_pipeline_test.cpp", "tests/engine/commands/commands_scenarios_test.cpp"],
    "registry": ["tests/engine/comfyui/wan22_registry_test.cpp"],
    "workflow": ["tests/engine/scenarios/scenario_workflows_test.cpp", "tests/engine/comfyui/comfyui_client_test.cpp"],
    "workflow_api_form": ["tests/engine/comfyui/workflow_api_form_test.cpp"],
    "ffprobe": ["tests/engine/media/media_test.cpp"],
    "comfyui_history": ["tests/engine/comfyui/comfyui_client_test.cpp"],
    "command_set": ["tests/engine/commands/commands_test.cpp", "tests/engine/commands/commands_scenarios_test.cpp"],
}


def raw_strings(text):
    """The raw string literals R"(...)" of a C++ file, adjacent literals joined."""
    joined = re.sub(r'\)"\s*R"\(', "", text)
    return re.findall(r'R"\((.*?)\)"', joined, re.S)


def write(target, data, stem="seed"):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    name = f"{stem}-{hashlib.sha1(data).hexdigest()[:12]}"
    (folder / name).write_bytes(data)


def clear(target):
    folder = CORPUS / target
    if folder.is_dir():
        for f in folder.iterdir():
            if not f.name.startswith("regression-"):
                f.unlink()


for target, files in SOURCES.items():
    clear(target)
    for rel in files:
        for literal in raw_strings((ROOT / rel).read_text()):
            try:
                json.loads(literal)
            except ValueError:
                continue
            write(target, literal.encode())

for wf in sorted((ROOT / "tests/data/comfyui-workflows").glob("*.json")):
    write("workflow", wf.read_bytes())
    write("workflow_api_form", wf.read_bytes())

# The settings and registry readers take whole documents; the history target takes whole answers.
write("command_set", json.dumps({"commands": [
    {"section": "settings", "action": "set", "parameters": {"section": "window", "key": "width", "value": 900}},
    {"section": "settings", "action": "get", "parameters": {"section": "window"}},
    {"section": "cropper", "action": "crop", "parameters": {"input_path": "a.png"}},
    {"section": "commands", "action": "schema"}]}).encode())
write("comfyui_history", json.dumps({"p1": {"status": {"status_str": "success"}, "outputs": {"9": {
    "videos": [{"filename": "clip.mp4", "subfolder": "WAN", "type": "output"}],
    "images": [{"filename": "../escape.png", "subfolder": ".."}]}}}}).encode())

clear("command_line")
for words in (["settings", "get", "--section", "window"],
              ["settings", "set", "--section", "window", "--key", "width", "--value", "900"],
              ["commands", "schema"], ["cropper", "crop", "--input-path", "a.png", "--x"],
              ["scenarios", "load", "stray", "--path"]):
    write("command_line", "\0".join(words).encode())

# Images: control bytes (input extension, output extension, x, y, width, height, eight effect values)
# followed by a small image file in each readable format.
clear("image")
with tempfile.TemporaryDirectory() as tmp:
    for index, ext in enumerate([".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".gif"]):
        if ext in (".jpeg", ".tiff"):
            continue
        path = pathlib.Path(tmp) / f"seed{ext}"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=12x8:rate=1",
                        "-frames:v", "1", str(path)], check=True)
        control = bytes([index, index % 5, 2, 1, 9, 6, 200, 40, 128, 140, 30, 100, 128, 160])
        write("image", control + path.read_bytes())
