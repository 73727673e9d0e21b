#!/usr/bin/env python3
"""A stand-in for a ComfyUI server, for tests and for trying the application by hand.

It speaks the part of ComfyUI's HTTP API the application uses, on 127.0.0.1 only:

  GET  /queue              {"queue_running": [...], "queue_pending": [...]}
  GET  /object_info        node definitions of the node types the stand-in knows
                           (fake_comfyui_object_info.json beside this script)
  POST /prompt             queue a workflow (API form; the editor form only with --accept-editor-form)
  POST /upload/image       multipart "image", "type", "subfolder", "overwrite"
  GET  /history[/<id>]     finished jobs with "prompt", "outputs", "status" and "meta"
  GET  /models             model folder names (the folders below <root>/models)
  GET  /models/<folder>    the files below that folder, "/" as separator
  POST /interrupt          {"prompt_id": id} ends that prompt if it is the running one; without an id
                           the running prompt, whoever queued it (as older servers do)
  POST /queue              {"delete": [ids]} drops those queued prompts; {"clear": true} every one
  GET  /ws?clientId=<id>   WebSocket: "status" on connect and when the queue changes, and per prompt, to
                           the client that queued it: execution_start, execution_cached, executing (each
                           node in document order), progress (value/max over each sampler's steps),
                           executed (output nodes), execution_success or execution_error or
                           execution_interrupted, then executing with node null (after the history entry
                           is written). With previews on, each step also sends a binary message framed as
                           ComfyUI does: 4-byte big-endian event type 1, 4-byte image type (2 = PNG),
                           then the image.

"Rendering" writes a real short mp4 with ffmpeg from the uploaded image, at the workflow's
WanImageToVideo width, height and length and its CreateVideo frame rate (or a placeholder file with
--video placeholder), below the output folder, and reports it the way SaveVideo ("images",
"animated") and VHS_VideoCombine ("gifs") do.

Workflow forms:
  default                 API-form prompts are queued without checking their graph; any other document
                          is refused with 400 invalid_prompt
  --accept-editor-form    editor-form documents are queued as well (as a converting extension does)
  --stock                 as a stock server: an editor-form document is refused with 400 invalid_prompt
                          ("... missing the class_type property.") when its first member holds text or
                          an object, and with 500 when it holds a number (the server's validator raises);
                          API-form prompts are validated against /object_info (known class_type,
                          required inputs present, values of number, switch and text inputs of their
                          kind, links to existing nodes and valid output slots) and refused with 400
                          invalid_prompt / prompt_outputs_failed_validation

Fault switches (command line, or at run time through POST /fake/config):
  --refuse-until FILE     the port is bound but refuses connections until FILE exists
  --fault EP=MODE[:COUNT[:DELAY]]
                          EP is queue, prompt, upload or history; MODE is
                          500     answer "500 Internal Server Error"
                          nonjson answer 200 with an HTML page
                          empty   answer 200 with an empty body
                          redirect answer "302 Found" to / with an empty body
                          drop    send part of the answer, then close the connection
                          reset   reset the connection without answering
                          slow    answer normally after DELAY seconds
                          other   (history) answer with an entry of another prompt id
                          COUNT is how many requests are affected (default: all)
  --drop-rate R           lose a share R (0 to 1) of the answers to API requests, chosen by a random
                          generator seeded with --seed (default 1): half of them before the request is
                          handled (the connection is reset), half after (the work is done, a POST /prompt
                          queued, but the connection closes without an answer)
  --seed N
  --unclaimed-names       save nodes pick their file name from the output folder's listing when the
                          render starts and write it when it ends, as stock servers sharing one output
                          folder do, so servers that render at the same time write the same file
  --fixed-prefix P        save nodes ignore the workflow's filename_prefix and use P
  --render error|never    report execution_error, or never finish (the job stays running)
  --fail-render           the same as --render error: execution_error names the sampler node, its type,
                          "torch.OutOfMemoryError" and a message
  --steps N               sampler steps reported as progress (render-seconds are spread over them)
  --previews              a PNG preview after every step (colour --preview-color R,G,B)
  --ws ok|drop|refuse|silent
                          drop: the socket is cut halfway through every render; refuse: /ws answers 404;
                          silent: the socket is accepted but never sent anything
  --render-seconds S      time one render takes
  --busy-seconds S        someone else's job occupies the queue for S seconds at start
  --busy-polls N          ... until N queue answers have shown it
  --drift RED:BRIGHT[:SCROLL]
                          colour drift, as image-to-video models are reported to drift: each render's
                          first frame is the input image; over the clip the picture scrolls left by
                          SCROLL pixels a frame (default 2, wrapping round) and its red gain and its
                          brightness rise until the last frame is RED and BRIGHT percent up on the input

Control endpoints (never affected by faults):
  GET  /fake/state        requests seen, uploads, queued prompts, current settings
  POST /fake/config       JSON object with any of: accept_editor_form, stock, render, render_seconds,
                          video, faults ({EP: {"mode", "count", "delay"} or null}), busy_polls,
                          busy_seconds, drop_rate, unclaimed_names, fixed_prefix,
                          hide_nodes (node types /object_info leaves out), models_listing
                          (false: /models answers 404 as on older servers), forget (true: drop the
                          history and every queued or running job, as a restarted server would),
                          drift ({"red", "brightness", "scroll"} as --drift gives them, or null),
                          steps, previews, preview_color ([r, g, b]), ws

Start:  python3 fake_comfyui.py --port 0 --root /tmp/comfy
The first line on standard output is "port=<n> url=http://127.0.0.1:<n>"; the server runs until it
is interrupted (Ctrl+C), terminated, --max-lifetime passes, or, with --exit-on-stdin-eof, its
standard input closes.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib
from urllib.parse import parse_qs, unquote

OUTPUT_NODE_TYPES = ("SaveVideo", "VHS_VideoCombine", "SaveImage")
FAULT_ENDPOINTS = ("queue", "prompt", "upload", "history")
FAULT_MODES = ("500", "nonjson", "empty", "redirect", "drop", "reset", "slow", "other")
DEFAULT_WIDTH, DEFAULT_HEIGHT, DEFAULT_LENGTH, DEFAULT_FPS = 832, 480, 81, 16


def now_ms():
    return int(time.time() * 1000)


# ---------------------------------------------------------------------------------------------
# Node definitions as GET /object_info reports them, for the node types of the application's bundled
# template and the public workflows in tests/data/comfyui-workflows (core nodes and the custom node packs
# those use), kept beside this script. Each keeps its pack's input names, kinds, widget options
# (control_after_generate, image_upload, forceInput) and input order, which is what a converted workflow
# is checked against.

OBJECT_INFO_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_comfyui_object_info.json")

with open(OBJECT_INFO_PATH, encoding="utf-8") as _file:
    NODE_DEFINITIONS = json.load(_file)


class ValidationFailure(Exception):
    def __init__(self, error, node_errors=None):
        super().__init__(error.get("message", ""))
        self.error = error
        self.node_errors = node_errors or {}


class RenderFailure(Exception):
    def __init__(self, node_id, node_type, message, exception_type="Exception"):
        super().__init__(message)
        self.node_id = node_id
        self.node_type = node_type
        self.exception_type = exception_type


# ---------------------------------------------------------------------------------------------
# Workflow reading: both forms become a list of (node id, type, values) in document order.

def editor_values(node_type, widgets):
    """Named values of the widgets the stand-in cares about, by their position in the editor form."""
    if isinstance(widgets, dict):
        return dict(widgets)
    if not isinstance(widgets, list):
        return {}
    names = {
        "LoadImage": ["image", "upload"],
        "WanImageToVideo": ["width", "height", "length", "batch_size"],
        "CreateVideo": ["fps"],
        "SaveVideo": ["filename_prefix", "format", "codec"],
        "SaveImage": ["filename_prefix"],
        "VHS_VideoCombine": ["frame_rate", "loop_count", "filename_prefix", "format", "pix_fmt", "crf"],
    }.get(node_type, [])
    return {name: widgets[i] for i, name in enumerate(names) if i < len(widgets)}


class ServerFault(Exception):
    """The request made the server's own code fail: ComfyUI answers 500 with a plain-text page."""


def unwrap(value):
    """A list sent as a literal value comes wrapped as {"__value__": [...]}."""
    if isinstance(value, dict) and set(value) == {"__value__"}:
        return value["__value__"]
    return value


def is_link(value):
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], str) and isinstance(value[1], int)


VALUE_KINDS = {"INT": (int, float), "FLOAT": (int, float), "BOOLEAN": (bool,), "STRING": (str,)}


def value_type_error(definition, name, value):
    """A literal value of the wrong kind for a number, switch or text input: the error a stock server
    gives when it cannot convert the value (a widget value that landed on the wrong input shows so)."""
    spec = definition["input"]["required"].get(name) or definition["input"]["optional"].get(name)
    kind = spec[0] if spec else None
    kinds = VALUE_KINDS.get(kind) if isinstance(kind, str) else None
    if kinds is None:
        return None
    if isinstance(value, bool) != (kind == "BOOLEAN") or not isinstance(unwrap(value), kinds):
        return {"type": "invalid_input_type", "message": f"Failed to convert an input value to a {kind} value",
                "details": f"{name}, {json.dumps(value)}", "extra_info": {"input_name": name}}
    return None


def validate_api_prompt(prompt):
    """The checks of a stock server's prompt validation that a converted workflow has to pass."""
    for key, node in prompt.items():
        try:
            missing = "class_type" not in node
        except TypeError:  # a number: the server's validator raises
            raise ServerFault(f"argument of type '{type(node).__name__}' is not iterable")
        if missing or not isinstance(node, dict):
            raise ValidationFailure({"type": "invalid_prompt",
                                     "message": "Cannot execute because a node is missing the class_type property.",
                                     "details": f"Node ID '#{key}'", "extra_info": {}})
        if node["class_type"] not in NODE_DEFINITIONS:
            raise ValidationFailure({"type": "invalid_prompt",
                                     "message": f"Cannot execute because node {node['class_type']} does not exist.",
                                     "details": f"Node ID '#{key}'", "extra_info": {}})
    node_errors = {}
    for key, node in prompt.items():
        definition = NODE_DEFINITIONS[node["class_type"]]
        inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
        errors = []
        for name in definition["input_order"]["required"]:
            if name not in inputs:
                errors.append({"type": "required_input_missing", "message": "Required input is missing",
                               "details": name, "extra_info": {"input_name": name}})
        for name, value in inputs.items():
            if not isinstance(value, list):
                error = value_type_error(definition, name, value)
                if error:
                    errors.append(error)
                continue
            origin = prompt.get(value[0]) if is_link(value) else None
            outputs = NODE_DEFINITIONS.get(origin.get("class_type"), {}).get("output", []) if origin else []
            if origin is None or not 0 <= value[1] < len(outputs):
                errors.append({"type": "bad_linked_input",
                               "message": "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                               "details": f"{name}, {json.dumps(value)}", "extra_info": {"input_name": name}})
        if errors:
            node_errors[key] = {"errors": errors, "dependent_outputs": [], "class_type": node["class_type"]}
    if node_errors:
        raise ValidationFailure({"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                                 "details": "", "extra_info": {}}, node_errors)


def read_workflow(prompt, accept_editor_form, stock=False):
    """Returns (form, nodes); raises ValidationFailure the way ComfyUI's validation does."""
    if not isinstance(prompt, dict):
        raise ValidationFailure({"type": "invalid_prompt", "message": "Cannot execute because the prompt is not an object.",
                                 "details": "", "extra_info": {}})
    if accept_editor_form and isinstance(prompt.get("nodes"), list):
        nodes = []
        for node in prompt["nodes"]:
            if not isinstance(node, dict) or node.get("mode") in (2, 4):  # muted or bypassed
                continue
            node_type = str(node.get("type", ""))
            nodes.append((str(node.get("id")), node_type, editor_values(node_type, node.get("widgets_values"))))
        return "editor", nodes
    if stock:
        validate_api_prompt(prompt)
    nodes = []
    for key, node in prompt.items():
        if not isinstance(node, dict) or "class_type" not in node:
            raise ValidationFailure({"type": "invalid_prompt",
                                     "message": "Cannot execute because a node is missing the class_type property.",
                                     "details": f"Node ID '#{key}'", "extra_info": {}})
        inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
        nodes.append((str(key), str(node["class_type"]), {name: unwrap(value) for name, value in inputs.items()}))
    return "api", nodes


def whole(value, default):
    if isinstance(value, bool):
        return default
    if isinstance(value, (int, float)) and value > 0:
        return int(value)
    return default


def render_plan(nodes, input_dir):
    plan = {"width": DEFAULT_WIDTH, "height": DEFAULT_HEIGHT, "length": DEFAULT_LENGTH, "fps": None,
            "image": None, "image_node": None, "outputs": [], "nodes": [], "samplers": []}
    for node_id, node_type, values in nodes:
        if node_type == "WanImageToVideo" and plan.get("_wan") is None:
            plan["_wan"] = node_id
            plan["width"] = whole(values.get("width"), DEFAULT_WIDTH)
            plan["height"] = whole(values.get("height"), DEFAULT_HEIGHT)
            plan["length"] = whole(values.get("length"), DEFAULT_LENGTH)
        elif node_type == "CreateVideo" and plan["fps"] is None:
            plan["fps"] = whole(values.get("fps"), None)
        elif node_type == "LoadImage" and plan["image_node"] is None:
            plan["image_node"] = node_id
            plan["image"] = values.get("image")
        if node_type in OUTPUT_NODE_TYPES:
            plan["outputs"].append((node_id, node_type, values))
        plan["nodes"].append((node_id, node_type))
        if "Sampler" in node_type and node_type != "KSamplerSelect":
            plan["samplers"].append((node_id, node_type))
    if plan["fps"] is None:
        for _, node_type, values in plan["outputs"]:
            if node_type == "VHS_VideoCombine":
                plan["fps"] = whole(values.get("frame_rate"), None)
                break
    plan["fps"] = plan["fps"] or DEFAULT_FPS
    # Progress is reported by the samplers; a graph without one reports it on its video node.
    if not plan["samplers"] and plan.get("_wan") is not None:
        plan["samplers"] = [(plan["_wan"], "WanImageToVideo")]
    plan.pop("_wan", None)

    if not plan["outputs"]:
        raise ValidationFailure({"type": "prompt_no_outputs", "message": "Prompt has no outputs",
                                 "details": "", "extra_info": {}})
    if plan["image_node"] is not None:
        name = plan["image"]
        path = annotated_path(name, input_dir) if isinstance(name, str) else None
        if path is None or not os.path.isfile(path):
            error = {"type": "custom_validation_failed", "message": "Custom validation failed for node",
                     "details": f"image - Invalid image file: {name}",
                     "extra_info": {"input_name": "image"}}
            raise ValidationFailure(
                {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                 "details": "", "extra_info": {}},
                {plan["image_node"]: {"errors": [error], "dependent_outputs": [o[0] for o in plan["outputs"]],
                                      "class_type": "LoadImage"}})
        plan["image_path"] = path
    return plan


def annotated_path(name, input_dir):
    """ComfyUI accepts "sub/name.png" and "name.png [input]"; the result must stay inside input_dir."""
    name = re.sub(r"\s*\[(input|output|temp)\]$", "", name)
    path = os.path.abspath(os.path.join(input_dir, os.path.normpath(name)))
    if os.path.commonpath((os.path.abspath(input_dir), path)) != os.path.abspath(input_dir):
        return None
    return path


# ---------------------------------------------------------------------------------------------
# Output naming as ComfyUI's save nodes do it.

def expand_prefix(prefix, width, height):
    now = datetime.datetime.now()

    def date_token(match):
        fmt = match.group(1)
        for token, value in (("yyyy", f"{now.year:04}"), ("MM", f"{now.month:02}"), ("dd", f"{now.day:02}"),
                             ("hh", f"{now.hour:02}"), ("mm", f"{now.minute:02}"), ("ss", f"{now.second:02}")):
            fmt = fmt.replace(token, value)
        return fmt

    prefix = re.sub(r"%date:([^%]+)%", date_token, str(prefix))
    for token, value in (("%width%", width), ("%height%", height), ("%year%", f"{now.year:04}"),
                         ("%month%", f"{now.month:02}"), ("%day%", f"{now.day:02}"), ("%hour%", f"{now.hour:02}"),
                         ("%minute%", f"{now.minute:02}"), ("%second%", f"{now.second:02}")):
        prefix = prefix.replace(token, str(value))
    return prefix


def save_target(output_dir, prefix, node_id, node_type, extension, trailing_underscore, claim=True):
    normal = os.path.normpath(prefix.replace("\\", "/"))
    subfolder, base = os.path.split(normal)
    folder = os.path.abspath(os.path.join(output_dir, subfolder))
    if os.path.commonpath((os.path.abspath(output_dir), folder)) != os.path.abspath(output_dir):
        raise RenderFailure(node_id, node_type, "Saving image outside the output folder is not allowed.")
    os.makedirs(folder, exist_ok=True)
    pattern = re.compile(re.escape(base) + r"_(\d+)_?\.")
    counter = 1
    for existing in os.listdir(folder):
        match = pattern.match(existing)
        if match:
            counter = max(counter, int(match.group(1)) + 1)
    if not claim:  # the stock way: the next number after the listing, written later by whoever comes
        name = f"{base}_{counter:05}{'_' if trailing_underscore else ''}.{extension}"
        return os.path.join(folder, name), name, subfolder.replace(os.sep, "/") if subfolder else ""
    # Several servers may share one output folder: a name is claimed by creating the file.
    while True:
        name = f"{base}_{counter:05}{'_' if trailing_underscore else ''}.{extension}"
        try:
            os.close(os.open(os.path.join(folder, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            break
        except FileExistsError:
            counter += 1
    return os.path.join(folder, name), name, subfolder.replace(os.sep, "/") if subfolder else ""


# ---------------------------------------------------------------------------------------------
# The progress socket: server side of RFC 6455, just what ComfyUI's /ws needs (unmasked text and binary
# frames out; close and ping handled, masked frames in).

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def png_bytes(width, height, rgb):
    """A solid-colour RGB PNG, written with zlib alone."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


class WebSocketPeer:
    def __init__(self, connection, wfile, rfile, client_id):
        self.connection = connection
        self.wfile = wfile
        self.rfile = rfile
        self.client_id = client_id
        self.lock = threading.Lock()
        self.closed = False
        self.silent = False

    def send_frame(self, opcode, payload):
        if self.silent and opcode in (0x1, 0x2):
            return True
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            if self.closed:
                return False
            try:
                self.wfile.write(head + payload)
                self.wfile.flush()
                return True
            except (OSError, ValueError):  # ValueError: the handler has closed the file after the client left
                self.closed = True
                return False

    def send_json(self, event, data):
        return self.send_frame(0x1, json.dumps({"type": event, "data": data}).encode())

    def send_bytes(self, payload):
        return self.send_frame(0x2, payload)

    def cut(self):
        """Ends the connection without a closing handshake, as a crashed proxy or server would."""
        with self.lock:
            self.closed = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def read_frames(self):
        """Reads the client's frames until it closes; answers pings and the closing handshake."""
        while not self.closed:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            opcode, length = head[0] & 0x0F, head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytearray(self.rfile.read(length))
            for i in range(len(data)):
                data[i] ^= mask[i % 4]
            if opcode == 0x8:
                self.send_frame(0x8, bytes(data[:2]))
                return
            if opcode == 0x9:
                self.send_frame(0xA, bytes(data))


# ---------------------------------------------------------------------------------------------

class Job:
    def __init__(self, number, prompt_id, prompt, client_id, form=None, plan=None, foreign=False):
        self.number = number
        self.prompt_id = prompt_id
        self.prompt = prompt
        self.client_id = client_id
        self.form = form
        self.plan = plan
        self.foreign = foreign
        self.until = None        # foreign job: end time
        self.polls_left = None   # foreign job: queue answers still to show it
        self.outputs = [o[0] for o in plan["outputs"]] if plan else []
        self.targets = {}        # (node id, extension) -> save target picked when the render started
        self.interrupted = False

    def queue_item(self):
        return [self.number, self.prompt_id, self.prompt, {"client_id": self.client_id}, self.outputs]


class FakeComfy:
    def __init__(self, args):
        self.root = args.root
        self.output_dir = os.path.abspath(args.output_dir or os.path.join(self.root, "output"))
        self.input_dir = os.path.abspath(args.input_dir or os.path.join(self.root, "input"))
        self.temp_dir = os.path.abspath(os.path.join(self.root, "temp"))
        for folder in (self.output_dir, self.input_dir, self.temp_dir):
            os.makedirs(folder, exist_ok=True)
        self.ffmpeg = args.ffmpeg or shutil.which("ffmpeg") or "ffmpeg"
        self.lock = threading.Condition()
        self.stop = threading.Event()
        self.config = {"accept_editor_form": bool(args.accept_editor_form), "stock": bool(args.stock),
                       "render": args.render,
                       "render_seconds": float(args.render_seconds), "video": args.video,
                       "hide_nodes": [], "models_listing": True, "drift": parse_drift(args.drift),
                       "drop_rate": float(args.drop_rate), "unclaimed_names": bool(args.unclaimed_names),
                       "fixed_prefix": args.fixed_prefix, "steps": int(args.steps),
                       "previews": bool(args.previews), "preview_color": list(args.preview_color), "ws": args.ws}
        self.random = random.Random(args.seed)
        self.faults = {}
        for spec in args.fault or []:
            endpoint, fault = parse_fault(spec)
            self.faults[endpoint] = fault
        self.pending = []
        self.running = None
        self.forgotten = set()  # jobs dropped by "forget" while they ran: their end is not recorded
        self.history = {}
        self.number = 0
        self.requests = []
        self.uploads = []
        self.prompts = []
        self.sockets = {}       # client id -> WebSocketPeer
        self.interrupts = []    # what each POST /interrupt asked for and whether it ended a prompt
        self.deleted = []       # prompt ids POST /queue dropped
        if args.busy_seconds > 0 or args.busy_polls > 0:
            with self.lock:
                self.add_foreign(args.busy_seconds, args.busy_polls)
        self.worker = threading.Thread(target=self.work, name="fake-comfyui-worker", daemon=True)
        self.worker.start()

    # ---- configuration

    def configure(self, changes):
        with self.lock:
            for key in ("accept_editor_form", "stock", "render", "render_seconds", "video", "hide_nodes",
                        "models_listing", "drift", "drop_rate", "unclaimed_names", "fixed_prefix", "steps",
                        "previews", "preview_color", "ws"):
                if key in changes:
                    self.config[key] = changes[key]
            if changes.get("forget"):
                for job in ([self.running] if self.running else []) + self.pending:
                    self.forgotten.add(job.prompt_id)
                self.pending = []
                self.running = None
                self.history.clear()
            for endpoint, fault in (changes.get("faults") or {}).items():
                if fault is None:
                    self.faults.pop(endpoint, None)
                else:
                    self.faults[endpoint] = {"mode": fault.get("mode"), "count": int(fault.get("count", -1)),
                                             "delay": float(fault.get("delay", 0))}
            if changes.get("busy_seconds") or changes.get("busy_polls"):
                self.add_foreign(float(changes.get("busy_seconds") or 0), int(changes.get("busy_polls") or 0))
            self.lock.notify_all()
            return self.describe()

    def describe(self):
        return {"config": dict(self.config), "faults": dict(self.faults), "output_dir": self.output_dir,
                "input_dir": self.input_dir}

    def take_fault(self, endpoint):
        with self.lock:
            fault = self.faults.get(endpoint)
            if not fault:
                return None
            if fault["count"] == 0:
                self.faults.pop(endpoint, None)
                return None
            if fault["count"] > 0:
                fault["count"] -= 1
            return dict(fault)

    def take_drop(self):
        """None, "before" or "after": whether this request's answer is lost, and when."""
        with self.lock:
            rate = float(self.config.get("drop_rate") or 0)
            if rate <= 0 or self.random.random() >= rate:
                return None
            return "before" if self.random.random() < 0.5 else "after"

    # ---- queue

    def add_foreign(self, seconds, polls):
        self.number += 1
        job = Job(self.number, str(uuid.uuid4()), {}, "someone-else", foreign=True)
        job.until = time.monotonic() + seconds if seconds > 0 else None
        job.polls_left = polls if polls > 0 else None
        self.pending.insert(0, job)
        self.lock.notify_all()

    def queue_answer(self):
        with self.lock:
            running = [self.running.queue_item()] if self.running else []
            pending = [job.queue_item() for job in self.pending]
            # A job held only by queue answers ends once it has been shown often enough.
            job = self.running
            if job is None and self.pending and self.pending[0].foreign:
                job = self.pending[0]
            if job is not None and job.foreign and job.polls_left is not None:
                job.polls_left -= 1
                if job.polls_left <= 0 and job.until is None:
                    if job is self.running:
                        self.running = None
                    else:
                        self.pending.remove(job)
                    self.lock.notify_all()
            return {"queue_running": running, "queue_pending": pending}

    def submit(self, body):
        if not isinstance(body, dict) or "prompt" not in body:
            raise ValidationFailure({"type": "no_prompt", "message": "No prompt provided",
                                     "details": "No prompt provided", "extra_info": {}})
        prompt = body["prompt"]
        form, nodes = read_workflow(prompt, self.config["accept_editor_form"], self.config["stock"])
        plan = render_plan(nodes, self.input_dir)
        with self.lock:
            self.number += 1
            prompt_id = str(body.get("prompt_id") or uuid.uuid4())
            job = Job(self.number, prompt_id, prompt, str(body.get("client_id", "")), form, plan)
            self.pending.append(job)
            self.prompts.append({"prompt_id": prompt_id, "client_id": job.client_id, "form": form,
                                 "width": plan["width"], "height": plan["height"], "length": plan["length"],
                                 "fps": plan["fps"], "image": plan["image"]})
            self.lock.notify_all()
            answer = {"prompt_id": prompt_id, "number": job.number, "node_errors": {}}
        self.broadcast_status()
        return answer

    def work(self):
        while not self.stop.is_set():
            with self.lock:
                if self.running is None and self.pending:
                    self.running = self.pending.pop(0)
                job = self.running
                if job is None:
                    self.lock.wait(0.05)
                    continue
            if job.foreign:
                self.hold_foreign(job)
            else:
                self.run_job(job)

    def hold_foreign(self, job):
        while not self.stop.is_set():
            with self.lock:
                if self.running is not job:
                    return
                timed_out = job.until is not None and time.monotonic() >= job.until
                polls_done = job.polls_left is not None and job.polls_left <= 0
                if timed_out or (job.until is None and polls_done) or (job.until is None and job.polls_left is None):
                    self.running = None
                    self.lock.notify_all()
                    return
                self.lock.wait(0.01)

    # ---- progress socket

    def attach_socket(self, peer):
        with self.lock:
            previous = self.sockets.pop(peer.client_id, None)
            self.sockets[peer.client_id] = peer
            peer.silent = self.config["ws"] == "silent"
        if previous is not None:
            previous.cut()
        peer.send_json("status", {"status": self.queue_info(), "sid": peer.client_id})

    def detach_socket(self, peer):
        with self.lock:
            if self.sockets.get(peer.client_id) is peer:
                del self.sockets[peer.client_id]

    def queue_info(self):
        with self.lock:
            remaining = len(self.pending) + (1 if self.running else 0)
        return {"exec_info": {"queue_remaining": remaining}}

    def emit(self, client_id, event, data):
        with self.lock:
            peer = self.sockets.get(client_id)
        if peer is not None:
            peer.send_json(event, data)

    def emit_preview(self, client_id):
        with self.lock:
            peer = self.sockets.get(client_id)
            color = self.config["preview_color"]
        if peer is not None:
            peer.send_bytes(struct.pack(">I", 1) + struct.pack(">I", 2) + png_bytes(32, 24, color))

    def broadcast_status(self):
        info = self.queue_info()
        with self.lock:
            peers = list(self.sockets.values())
        for peer in peers:
            peer.send_json("status", {"status": info})

    def cut_socket(self, client_id):
        with self.lock:
            peer = self.sockets.pop(client_id, None)
        if peer is not None:
            peer.cut()

    # ---- withdrawing work

    def interrupt(self, prompt_id):
        with self.lock:
            job = self.running
            hit = job is not None and not job.foreign and (not prompt_id or job.prompt_id == prompt_id)
            if hit:
                job.interrupted = True
            self.interrupts.append({"prompt_id": prompt_id, "running": job.prompt_id if job else None,
                                    "interrupted": hit})
            self.lock.notify_all()

    def delete_queued(self, ids, clear):
        with self.lock:
            kept = []
            for job in self.pending:
                if not job.foreign and (clear or job.prompt_id in ids):
                    self.deleted.append(job.prompt_id)
                else:
                    kept.append(job)
            self.pending = kept
            self.lock.notify_all()
        self.broadcast_status()

    def pause(self, job, seconds):
        """Waits; False when the job was interrupted or the server is ending."""
        end = time.monotonic() + seconds
        with self.lock:
            while not job.interrupted and not self.stop.is_set():
                left = end - time.monotonic()
                if left <= 0:
                    return True
                self.lock.wait(None if left == float("inf") else left)
        return False

    # ---- executing a prompt

    def run_job(self, job):
        pid, cid = job.prompt_id, job.client_id
        started = now_ms()
        messages = [["execution_start", {"prompt_id": pid, "timestamp": started}],
                    ["execution_cached", {"nodes": [], "prompt_id": pid, "timestamp": started}]]
        for event, data in messages:
            self.emit(cid, event, data)
        if self.config.get("unclaimed_names"):
            try:
                for node_id, node_type, values in job.plan["outputs"]:
                    extension, trailing = ("mp4", node_type != "VHS_VideoCombine") if node_type != "SaveImage" \
                        else ("png", True)
                    job.targets[node_id] = save_target(self.output_dir, self.output_prefix(job, values), node_id,
                                                       node_type, extension, trailing, claim=False)
            except RenderFailure:
                job.targets = {}
        mode = self.config["render"]
        steps = max(0, int(self.config.get("steps") or 0))
        seconds = max(0.0, float(self.config["render_seconds"]))
        output_ids = set(job.outputs)
        # Output nodes run last, as their inputs come first in ComfyUI's execution order.
        nodes = [n for n in job.plan["nodes"] if n[0] not in output_ids] + \
                [n for n in job.plan["nodes"] if n[0] in output_ids]
        # Every sampler reports the steps (a WAN 2.2 graph has two: high noise, then low noise); the
        # failure, the socket drop and the endless render happen in the first.
        samplers = job.plan["samplers"] or ([nodes[0]] if nodes else [("1", "KSamplerAdvanced")])
        executed, outputs, current = [], {}, None
        status = None
        try:
            for node_id, node_type in nodes:
                current = (node_id, node_type)
                self.emit(cid, "executing", {"node": node_id, "display_node": node_id, "prompt_id": pid})
                if (node_id, node_type) in samplers:
                    first = (node_id, node_type) == samplers[0]
                    if not self.sample(job, (node_id, node_type), steps, seconds / len(samplers),
                                       mode if first else "ok", first):
                        break
                elif node_id in output_ids:
                    if not outputs:
                        try:
                            outputs = self.render(job)
                        except RenderFailure:
                            raise
                        except Exception as e:  # anything unexpected still ends the job, as an execution error
                            raise RenderFailure(node_id, node_type, str(e), type(e).__name__)
                    self.emit(cid, "executed", {"node": node_id, "display_node": node_id,
                                                "output": outputs.get(node_id, {}), "prompt_id": pid})
                executed.append(node_id)
            if job.interrupted or self.stop.is_set():
                messages.append(["execution_interrupted", {
                    "prompt_id": pid, "node_id": current[0] if current else None,
                    "node_type": current[1] if current else None, "executed": executed, "timestamp": now_ms()}])
                status = {"status_str": "error", "completed": False, "messages": messages}
                outputs = {}
            else:
                messages.append(["execution_success", {"prompt_id": pid, "timestamp": now_ms()}])
                status = {"status_str": "success", "completed": True, "messages": messages}
        except RenderFailure as failure:
            messages.append(["execution_error", {
                "prompt_id": pid, "node_id": failure.node_id, "node_type": failure.node_type,
                "executed": executed, "exception_message": str(failure), "exception_type": failure.exception_type,
                "traceback": ["  File \"execution.py\", line 1, in execute\n"], "current_inputs": {},
                "current_outputs": {}, "timestamp": now_ms()}])
            status = {"status_str": "error", "completed": False, "messages": messages}
            outputs = {}
        self.emit(cid, messages[-1][0], messages[-1][1])
        meta = {node_id: {"node_id": node_id, "display_node": node_id, "parent_node": None, "real_node_id": node_id}
                for node_id in outputs}
        with self.lock:
            if job.prompt_id in self.forgotten:
                return
            self.history[job.prompt_id] = {"prompt": job.queue_item(), "outputs": outputs, "status": status,
                                           "meta": meta}
            if self.running is job:
                self.running = None
            self.lock.notify_all()
        # As ComfyUI does: "executing" with no node once the history entry is there.
        self.emit(cid, "executing", {"node": None, "prompt_id": pid})
        self.broadcast_status()

    def sample(self, job, sampler, steps, seconds, mode, first=True):
        """The sampler's steps as progress messages; False when the job was interrupted."""
        node_id, node_type = sampler
        step_time = seconds / steps if steps else seconds
        if not steps and not self.pause(job, seconds):
            return False
        for step in range(1, steps + 1):
            if not self.pause(job, step_time):
                return False
            self.emit(job.client_id, "progress", {"value": step, "max": steps, "prompt_id": job.prompt_id,
                                                  "node": node_id})
            if self.config["previews"]:
                self.emit_preview(job.client_id)
            if first and self.config["ws"] == "drop" and step == max(1, steps // 2):
                self.cut_socket(job.client_id)
            if mode == "error" and step >= max(1, steps // 2):
                break
        if mode == "never":
            self.pause(job, float("inf"))  # stays running until interrupted or the server ends
            return False
        if mode == "error":
            raise RenderFailure(node_id, node_type, "Allocation on device failed (simulated).",
                                "torch.OutOfMemoryError")
        return True

    # ---- rendering

    def render(self, job):
        plan = job.plan
        width = max(2, plan["width"] - plan["width"] % 2)
        height = max(2, plan["height"] - plan["height"] % 2)
        length, fps = plan["length"], plan["fps"]
        outputs = {}
        videos = {}  # one render per frame rate; SaveVideo takes CreateVideo's, VHS its own
        try:
            for node_id, node_type, values in plan["outputs"]:
                prefix = self.output_prefix(job, values)

                def target(extension, trailing):
                    if node_id in job.targets:
                        return job.targets[node_id]
                    return save_target(self.output_dir, prefix, node_id, node_type, extension, trailing)

                if node_type == "SaveImage":
                    path, name, subfolder = target("png", True)
                    self.write_still(job, path)
                    outputs[node_id] = {"images": [{"filename": name, "subfolder": subfolder, "type": "output"}]}
                    continue
                rate = fps if node_type == "SaveVideo" else whole(values.get("frame_rate"), fps)
                if rate not in videos:
                    videos[rate] = os.path.join(self.temp_dir, f"{job.prompt_id}_{rate}.mp4")
                    self.write_video(job, videos[rate], width, height, length, rate)
                if node_type == "SaveVideo":
                    path, name, subfolder = target("mp4", True)
                    shutil.copyfile(videos[rate], path)
                    outputs[node_id] = {"images": [{"filename": name, "subfolder": subfolder, "type": "output"}],
                                        "animated": [True]}
                else:  # VHS_VideoCombine
                    path, name, subfolder = target("mp4", False)
                    shutil.copyfile(videos[rate], path)
                    outputs[node_id] = {"gifs": [{"filename": name, "subfolder": subfolder, "type": "output",
                                                  "format": "video/h264-mp4", "frame_rate": float(rate),
                                                  "workflow": name[:-4] + ".png", "fullpath": path}]}
        finally:
            for video in videos.values():
                if os.path.exists(video):
                    os.remove(video)
        return outputs

    def output_prefix(self, job, values):
        plan = job.plan
        width = max(2, plan["width"] - plan["width"] % 2)
        height = max(2, plan["height"] - plan["height"] % 2)
        given = self.config.get("fixed_prefix") or values.get("filename_prefix") or "ComfyUI"
        return expand_prefix(given, width, height)

    def write_video(self, job, path, width, height, length, fps):
        if self.config["video"] == "placeholder":
            with open(path, "wb") as f:
                f.write(f"placeholder video {width}x{height} {length} frames {fps} fps\n".encode())
            return
        source = job.plan.get("image_path")
        if source and self.config.get("drift"):
            return self.write_drifting_video(source, path, width, height, length, fps, self.config["drift"])
        if source:
            inputs = ["-loop", "1", "-framerate", str(fps), "-i", source]
        else:
            inputs = ["-f", "lavfi", "-i", f"color=c=gray:s={width}x{height}:r={fps}"]
        command = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", *inputs, "-frames:v", str(length),
                   "-vf", f"scale={width}:{height},setsar=1,format=yuv420p", "-r", str(fps),
                   "-c:v", "libx264", "-preset", "ultrafast", path]
        self.run_ffmpeg(command, "CreateVideo")

    def write_drifting_video(self, source, path, width, height, length, fps, drift):
        """Frame k of n is the input scrolled left by k * scroll pixels, its red channel times
        (1 + red * k / (n - 1)) and every channel times (1 + brightness * k / (n - 1)), both in percent."""
        decoded = subprocess.run([self.ffmpeg, "-hide_banner", "-loglevel", "error", "-i", source, "-frames:v", "1",
                                  "-vf", f"scale={width}:{height}", "-f", "rawvideo", "-pix_fmt", "gbrp", "-"],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        size = width * height
        if decoded.returncode != 0 or len(decoded.stdout) < 3 * size:
            raise RenderFailure("0", "CreateVideo", "could not decode the input image")
        planes = [decoded.stdout[i * size:(i + 1) * size] for i in range(3)]  # G, B, R
        red, brightness = float(drift.get("red", 0)), float(drift.get("brightness", 0))
        scroll = int(drift.get("scroll", 2))
        frames = []
        for k in range(length):
            ramp = k / (length - 1) if length > 1 else 0.0
            light = 1 + brightness / 100 * ramp
            gains = (light, light, light * (1 + red / 100 * ramp))
            shift = (k * scroll) % width
            frame = []
            for plane, gain in zip(planes, gains):
                table = bytes(min(255, int(v * gain + 0.5)) for v in range(256))
                rows = (plane[y * width:(y + 1) * width] for y in range(height))
                frame.append(b"".join(row[shift:] + row[:shift] for row in rows).translate(table))
            frames.append(b"".join(frame))
        command = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gbrp",
                   "-s", f"{width}x{height}", "-r", str(fps), "-i", "-", "-vf", "setsar=1,format=yuv420p",
                   "-c:v", "libx264", "-preset", "ultrafast", path]
        try:
            done = subprocess.run(command, input=b"".join(frames), capture_output=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise RenderFailure("0", "CreateVideo", f"ffmpeg could not run: {e}")
        if done.returncode != 0:
            lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise RenderFailure("0", "CreateVideo", lines[-1] if lines else f"ffmpeg exit code {done.returncode}")

    def write_still(self, job, path):
        if self.config["video"] == "placeholder" or not job.plan.get("image_path"):
            with open(path, "wb") as f:
                f.write(b"placeholder image\n")
            return
        command = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", job.plan["image_path"],
                   "-frames:v", "1", path]
        self.run_ffmpeg(command, "SaveImage")

    def run_ffmpeg(self, command, node_type):
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise RenderFailure("0", node_type, f"ffmpeg could not run: {e}")
        if done.returncode != 0:
            lines = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise RenderFailure("0", node_type, lines[-1] if lines else f"ffmpeg exit code {done.returncode}")

    # ---- models

    def models(self, folder):
        base = os.path.join(self.root, "models")
        if folder is None:
            return sorted(name for name in os.listdir(base) if os.path.isdir(os.path.join(base, name))) \
                if os.path.isdir(base) else []
        top = os.path.join(base, os.path.normpath(folder))
        files = []
        for current, _, names in os.walk(top):
            for name in names:
                files.append(os.path.relpath(os.path.join(current, name), top).replace(os.sep, "/"))
        return sorted(files)

    # ---- uploads

    def upload(self, fields, files, content_type=""):
        image = files.get("image")
        image_type = fields.get("type") or "input"
        folders = {"input": self.input_dir, "output": self.output_dir, "temp": self.temp_dir}
        if image_type not in folders:
            return 400, None
        if not image or not image[0]:
            return 400, None
        filename, data = image
        upload_dir = folders[image_type]
        subfolder = fields.get("subfolder", "")
        folder = os.path.join(upload_dir, os.path.normpath(subfolder)) if subfolder else upload_dir
        path = os.path.abspath(os.path.join(folder, filename))
        if os.path.commonpath((upload_dir, path)) != upload_dir:
            return 400, None
        with self.lock:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            overwrite = fields.get("overwrite") in ("true", "1")
            duplicate = False
            if not overwrite:
                stem, ext = os.path.splitext(filename)
                i = 1
                while os.path.exists(path):
                    with open(path, "rb") as f:
                        if hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest():
                            duplicate = True
                            break
                    filename = f"{stem} ({i}){ext}"
                    path = os.path.join(os.path.dirname(path), filename)
                    i += 1
            if not duplicate:
                with open(path, "wb") as f:
                    f.write(data)
            self.uploads.append({"name": filename, "subfolder": subfolder, "type": image_type,
                                 "overwrite": fields.get("overwrite"), "size": len(data),
                                 "sha256": hashlib.sha256(data).hexdigest(), "content_type": content_type})
        return 200, {"name": filename, "subfolder": subfolder, "type": image_type}


def parse_drift(spec):
    if not spec:
        return None
    parts = spec.split(":")
    try:
        values = [float(part) for part in parts]
    except ValueError:
        raise SystemExit(f"bad --drift {spec!r}: RED:BRIGHT[:SCROLL], numbers")
    return {"red": values[0], "brightness": values[1] if len(values) > 1 else 0.0,
            "scroll": int(values[2]) if len(values) > 2 else 2}


def parse_fault(spec):
    endpoint, _, rest = spec.partition("=")
    parts = rest.split(":")
    if endpoint not in FAULT_ENDPOINTS or parts[0] not in FAULT_MODES:
        raise SystemExit(f"bad --fault {spec!r}: endpoints {FAULT_ENDPOINTS}, modes {FAULT_MODES}")
    count = int(parts[1]) if len(parts) > 1 and parts[1] else -1
    delay = float(parts[2]) if len(parts) > 2 else 0.0
    return endpoint, {"mode": parts[0], "count": count, "delay": delay}


def parse_multipart(body, content_type):
    match = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not match:
        return None, None
    boundary = b"--" + match.group(1).encode("latin-1")
    fields, files = {}, {}
    for part in body.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        head, sep, content = part.partition(b"\r\n\r\n")
        if not sep:
            return None, None
        if content.endswith(b"\r\n"):
            content = content[:-2]
        disposition = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                disposition = line
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        if not name:
            continue
        if filename:
            files[name.group(1)] = (filename.group(1), content)
        else:
            fields[name.group(1)] = content.decode("utf-8", "replace")
    return fields, files


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeComfyUI/1.0"
    fake = None      # set before serving
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("fake_comfyui: " + (fmt % args) + "\n")

    # ---- plumbing

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def lose_answer(self):
        """Decides for an API request whether its answer is lost; True when it ended the request already."""
        self.drop_after = False
        drop = self.fake.take_drop()
        if drop == "before":
            self.reset()
            return True
        self.drop_after = drop == "after"
        return False

    def send(self, status, payload, content_type="application/json"):
        if getattr(self, "drop_after", False):
            self.drop_after = False
            return self.reset()
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def apply_fault(self, endpoint):
        """Returns True when the fault has answered (or refused) the request in place of the server."""
        fault = self.fake.take_fault(endpoint)
        if not fault:
            return False
        mode = fault["mode"]
        if mode == "slow":
            self.fake.stop.wait(fault["delay"])
            return False
        if mode == "500":
            self.send(500, b"500 Internal Server Error\n\nServer got itself in trouble", "text/plain; charset=utf-8")
        elif mode == "nonjson":
            self.send(200, b"<html><body><h1>Not the API</h1></body></html>", "text/html")
        elif mode == "empty":
            self.send(200, b"", "application/json")
        elif mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "drop":
            data = json.dumps({"queue_running": [], "queue_pending": [], "padding": "x" * 200}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 3])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif mode == "other":
            self.send(200, {"someone-elses-prompt": {"prompt": [], "outputs": {}, "status": {
                "status_str": "success", "completed": True, "messages": []}, "meta": {}}})
        elif mode == "reset":
            self.reset()
        return True

    def record(self):
        with self.fake.lock:
            self.fake.requests.append(f"{self.command} {self.path}")

    def websocket(self):
        if self.fake.config["ws"] == "refuse" or "websocket" not in (self.headers.get("Upgrade") or "").lower():
            self.close_connection = True
            return self.send(404, b"404: Not Found", "text/plain; charset=utf-8")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        query = parse_qs(self.path.partition("?")[2])
        client_id = (query.get("clientId") or [""])[0] or uuid.uuid4().hex
        peer = WebSocketPeer(self.connection, self.wfile, self.rfile, client_id)
        self.fake.attach_socket(peer)
        try:
            peer.read_frames()
        except (OSError, struct.error):
            pass
        finally:
            self.fake.detach_socket(peer)
            peer.closed = True

    # ---- endpoints

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if path == "/ws":
            return self.websocket()
        if path == "/fake/state":
            with self.fake.lock:
                state = self.fake.describe()
                state.update({"requests": list(self.fake.requests), "uploads": list(self.fake.uploads),
                              "prompts": list(self.fake.prompts), "history_ids": list(self.fake.history),
                              "interrupts": list(self.fake.interrupts), "deleted": list(self.fake.deleted),
                              "sockets": list(self.fake.sockets)})
            return self.send(200, state)
        if self.lose_answer():
            return
        if path == "/object_info":
            hidden = set(self.fake.config.get("hide_nodes") or [])
            return self.send(200, {k: v for k, v in NODE_DEFINITIONS.items() if k not in hidden})
        if path == "/models" or path.startswith("/models/"):
            if not self.fake.config.get("models_listing", True):
                return self.send(404, b"404: Not Found", "text/plain; charset=utf-8")
            return self.send(200, self.fake.models(unquote(path[len("/models/"):]) if path.startswith("/models/")
                                                    else None))
        if path == "/queue":
            if self.apply_fault("queue"):
                return
            return self.send(200, self.fake.queue_answer())
        if path == "/history" or path.startswith("/history/"):
            if self.apply_fault("history"):
                return
            prompt_id = unquote(path[len("/history/"):]) if path.startswith("/history/") else None
            with self.fake.lock:
                if prompt_id is None:
                    answer = dict(self.fake.history)
                else:
                    answer = {prompt_id: self.fake.history[prompt_id]} if prompt_id in self.fake.history else {}
            return self.send(200, answer)
        self.send(404, b"404: Not Found", "text/plain; charset=utf-8")

    def do_POST(self):
        self.record()
        path = self.path.split("?", 1)[0]
        body = self.body()
        if path == "/fake/config":
            try:
                changes = json.loads(body or b"{}")
            except ValueError:
                return self.send(400, {"error": "config must be a JSON object"})
            return self.send(200, self.fake.configure(changes))
        if self.lose_answer():
            return
        if path == "/interrupt":
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                request = {}
            self.fake.interrupt(str(request.get("prompt_id") or "") if isinstance(request, dict) else "")
            return self.send(200, b"", "text/plain")
        if path == "/queue":
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                return self.send(400, b"", "text/plain")
            self.fake.delete_queued([str(i) for i in request.get("delete") or []], bool(request.get("clear")))
            return self.send(200, b"", "text/plain")
        if path == "/prompt":
            if self.apply_fault("prompt"):
                return
            try:
                request = json.loads(body)
            except ValueError:
                return self.send(400, {"error": {"type": "invalid_json", "message": "Request body is not JSON",
                                                 "details": "", "extra_info": {}}, "node_errors": {}})
            try:
                return self.send(200, self.fake.submit(request))
            except ValidationFailure as failure:
                return self.send(400, {"error": failure.error, "node_errors": failure.node_errors})
            except ServerFault:
                return self.send(500, b"500 Internal Server Error\n\nServer got itself in trouble",
                                 "text/plain; charset=utf-8")
        if path == "/upload/image":
            if self.apply_fault("upload"):
                return
            fields, files = parse_multipart(body, self.headers.get("Content-Type"))
            if fields is None:
                return self.send(400, b"", "text/plain")
            status, answer = self.fake.upload(fields, files, self.headers.get("Content-Type", ""))
            return self.send(status, answer if answer is not None else b"", "application/json")
        self.send(404, b"404: Not Found", "text/plain; charset=utf-8")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    verbose = False

    def handle_error(self, request, client_address):
        # Clients that give up mid-answer (time-out tests) are normal here, not worth a traceback.
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="ComfyUI stand-in for tests (loopback only).")
    parser.add_argument("--port", type=int, default=8188, help="0 picks a free port")
    parser.add_argument("--root", help="folder acting as the ComfyUI installation (input/, output/, temp/)")
    parser.add_argument("--output-dir")
    parser.add_argument("--input-dir")
    parser.add_argument("--accept-editor-form", action="store_true",
                        help="also queue editor-form workflows (nodes/links), as a converting extension does")
    parser.add_argument("--stock", action="store_true",
                        help="refuse editor-form documents and validate API-form prompts as a stock server does")
    parser.add_argument("--render", choices=("ok", "error", "never"), default="ok")
    parser.add_argument("--render-seconds", type=float, default=0.0)
    parser.add_argument("--fail-render", action="store_true", help="the same as --render error")
    parser.add_argument("--steps", type=int, default=4, help="sampler steps reported as progress")
    parser.add_argument("--previews", action="store_true", help="a PNG preview after every step")
    parser.add_argument("--preview-color", type=lambda t: [int(v) for v in t.split(",")], default=[200, 40, 120])
    parser.add_argument("--ws", choices=("ok", "drop", "refuse", "silent"), default="ok")
    parser.add_argument("--video", choices=("ffmpeg", "placeholder"), default="ffmpeg")
    parser.add_argument("--ffmpeg")
    parser.add_argument("--fault", action="append")
    parser.add_argument("--drop-rate", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--unclaimed-names", action="store_true")
    parser.add_argument("--fixed-prefix")
    parser.add_argument("--busy-seconds", type=float, default=0.0)
    parser.add_argument("--busy-polls", type=int, default=0)
    parser.add_argument("--drift", help="RED:BRIGHT[:SCROLL]: colour drift per render, in percent")
    parser.add_argument("--refuse-until", help="refuse connections until this file exists")
    parser.add_argument("--max-lifetime", type=float, default=0.0, help="end after this many seconds (0: never)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not args.root:
        args.root = tempfile.mkdtemp(prefix="fake-comfyui-")
    if args.fail_render:
        args.render = "error"

    fake = FakeComfy(args)
    Handler.fake = fake
    Handler.verbose = args.verbose
    Server.verbose = args.verbose
    server = Server(("127.0.0.1", args.port), Handler, bind_and_activate=False)
    server.server_bind()
    port = server.server_address[1]

    def announce():
        print(f"port={port} url=http://127.0.0.1:{port} root={os.path.abspath(args.root)}", flush=True)

    def finish(*_):
        if not fake.stop.is_set():
            fake.stop.set()
            with fake.lock:
                fake.lock.notify_all()
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    started = time.monotonic()
    if args.max_lifetime > 0:
        timer = threading.Timer(args.max_lifetime, finish)
        timer.daemon = True
        timer.start()
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            finish()
        threading.Thread(target=watch_stdin, daemon=True).start()

    # Bound but not listening: connection attempts are refused until the file appears.
    if args.refuse_until:
        announce()
        while not os.path.exists(args.refuse_until) and not fake.stop.is_set():
            if args.max_lifetime > 0 and time.monotonic() - started > args.max_lifetime:
                break
            fake.stop.wait(0.02)
    if fake.stop.is_set():
        server.server_close()
        return 0
    server.server_activate()
    if not args.refuse_until:
        announce()  # only now, so that a client reading the port never finds it closed
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        fake.stop.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
