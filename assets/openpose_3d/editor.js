// Quorrin's bundled 3D OpenPose editor: an 18-keypoint OpenPose body as a posable mannequin, and the
// page global OpenPoseKit that the 3D OpenPose Kit tab calls (loadScene, getScene, exportPreset).
//
// Everything the tab receives is computed without WebGL (camera projection and 2D canvases), so
// generation works the same whether or not the machine can show the 3D view; without WebGL the
// viewport falls back to a flat drawing of the same camera view, which can still be posed.

import * as THREE from 'three';
import { OrbitControls } from './vendor/OrbitControls.js';

// OpenPose body order: 0 nose, 1 neck, 2-4 right arm, 5-7 left arm, 8-10 right leg, 11-13 left leg,
// 14/15 eyes, 16/17 ears (right before left).
const KEYPOINT_NAMES = [
  'Nose', 'Neck', 'RShoulder', 'RElbow', 'RWrist', 'LShoulder', 'LElbow', 'LWrist', 'RHip', 'RKnee',
  'RAnkle', 'LHip', 'LKnee', 'LAnkle', 'REye', 'LEye', 'REar', 'LEar',
];
// The limbs OpenPose draws, in drawing order; limb i takes COLORS[i].
const LIMBS = [
  [1, 2], [1, 5], [2, 3], [3, 4], [5, 6], [6, 7], [1, 8], [8, 9], [9, 10], [1, 11], [11, 12], [12, 13],
  [1, 0], [0, 14], [14, 16], [0, 15], [15, 17],
];
const COLORS = [
  [255, 0, 0], [255, 85, 0], [255, 170, 0], [255, 255, 0], [170, 255, 0], [85, 255, 0], [0, 255, 0],
  [0, 255, 85], [0, 255, 170], [0, 255, 255], [0, 170, 255], [0, 85, 255], [0, 0, 255], [85, 0, 255],
  [170, 0, 255], [255, 0, 255], [255, 0, 170], [255, 0, 85],
];
// Limbs are drawn at 60 % of their colour, joints at full colour (as OpenPose's renderer does).
const LIMB_SHADE = 0.6;

// A standing body facing the camera (+z), in metres; the body's right side is on the viewer's left.
const STANDING = [
  [0, 1.62, 0.08], [0, 1.45, 0], [-0.19, 1.43, 0], [-0.24, 1.15, 0], [-0.26, 0.88, 0.02], [0.19, 1.43, 0],
  [0.24, 1.15, 0], [0.26, 0.88, 0.02], [-0.1, 0.95, 0], [-0.11, 0.52, 0.01], [-0.12, 0.08, 0], [0.1, 0.95, 0],
  [0.11, 0.52, 0.01], [0.12, 0.08, 0], [-0.035, 1.66, 0.07], [0.035, 1.66, 0.07], [-0.075, 1.64, 0],
  [0.075, 1.64, 0],
];
const DEFAULT_CAMERA = { position: [0, 0.9, 3.2], target: [0, 0.86, 0], fov: 40 };
const LIMB_RADIUS = 0.035; // metres, for the mannequin and the depth/normal maps
const PICK_DISTANCE = 14;  // pixels

const container = document.getElementById('viewport');
const statusLine = document.getElementById('status');
const widthInput = document.getElementById('out-width');
const heightInput = document.getElementById('out-height');

const camera = new THREE.PerspectiveCamera(DEFAULT_CAMERA.fov, 1, 0.05, 100);
const scene3d = new THREE.Scene();
scene3d.background = new THREE.Color(0x03050a);
scene3d.add(new THREE.HemisphereLight(0xcfe3ff, 0x202830, 1.6));
const sun = new THREE.DirectionalLight(0xffffff, 1.4);
sun.position.set(2, 4, 3);
scene3d.add(sun);
scene3d.add(new THREE.GridHelper(6, 24, 0x2c5e86, 0x14283a));

let renderer = null;
let flatCanvas = null;
try {
  renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  container.appendChild(renderer.domElement);
} catch (error) {
  renderer = null;
  flatCanvas = document.createElement('canvas');
  container.appendChild(flatCanvas);
  statusLine.textContent = 'WebGL is not available here: showing a flat view.';
}
const surface = renderer ? renderer.domElement : flatCanvas;
const controls = new OrbitControls(camera, surface);

// bodies: arrays of 18 THREE.Vector3; meshes are rebuilt from them.
let bodies = [];
const bodyGroup = new THREE.Group();
scene3d.add(bodyGroup);

function colorOf(rgb, shade = 1) {
  return new THREE.Color((rgb[0] * shade) / 255, (rgb[1] * shade) / 255, (rgb[2] * shade) / 255);
}

// Shared by every rebuild (a drag rebuilds on each pointer move).
const jointGeometry = new THREE.SphereGeometry(LIMB_RADIUS * 1.6, 16, 12);
const limbGeometry = new THREE.CylinderGeometry(LIMB_RADIUS, LIMB_RADIUS, 1, 12);
const jointMaterials = COLORS.map((c) => new THREE.MeshStandardMaterial({ color: colorOf(c) }));
const limbMaterials = COLORS.map((c) => new THREE.MeshStandardMaterial({ color: colorOf(c, LIMB_SHADE) }));

function rebuildMeshes() {
  bodyGroup.clear();
  for (const body of bodies) {
    body.forEach((point, k) => {
      const mesh = new THREE.Mesh(jointGeometry, jointMaterials[k]);
      mesh.position.copy(point);
      bodyGroup.add(mesh);
    });
    LIMBS.forEach(([a, b], i) => {
      const from = body[a];
      const to = body[b];
      const length = from.distanceTo(to);
      if (length < 1e-6) return;
      const mesh = new THREE.Mesh(limbGeometry, limbMaterials[i]);
      mesh.position.copy(from).add(to).multiplyScalar(0.5);
      mesh.scale.set(1, length, 1);
      mesh.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), to.clone().sub(from).normalize());
      bodyGroup.add(mesh);
    });
  }
  render();
}

function resize() {
  const width = Math.max(1, container.clientWidth);
  const height = Math.max(1, container.clientHeight);
  camera.aspect = width / height;
  camera.updateProjectionMatrix();
  if (renderer) {
    renderer.setSize(width, height);
  } else {
    flatCanvas.width = width;
    flatCanvas.height = height;
  }
  render();
}

function render() {
  if (renderer) {
    renderer.render(scene3d, camera);
    return;
  }
  const ctx = flatCanvas.getContext('2d');
  drawPose(ctx, projectBodies(camera, flatCanvas.width, flatCanvas.height), flatCanvas.width, flatCanvas.height, '#03050a');
}

// Screen positions of every body's joints for a camera and an image size: [[x, y, depth] | null].
function projectBodies(cam, width, height) {
  const projected = [];
  const view = new THREE.Vector3();
  for (const body of bodies) {
    projected.push(body.map((point) => {
      view.copy(point).applyMatrix4(cam.matrixWorldInverse);
      if (view.z >= -cam.near) return null; // behind the camera
      const ndc = point.clone().project(cam);
      return [((ndc.x + 1) / 2) * width, ((1 - ndc.y) / 2) * height, -view.z];
    }));
  }
  return projected;
}

function rgb(color, shade = 1) {
  return `rgb(${Math.round(color[0] * shade)}, ${Math.round(color[1] * shade)}, ${Math.round(color[2] * shade)})`;
}

// The OpenPose drawing: limbs as ellipses at 60 % colour, then joints as full-colour discs.
function drawPose(ctx, projected, width, height, background = '#000000') {
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, width, height);
  const scale = Math.max(1, Math.min(width, height) / 512);
  const stick = 4 * scale;
  for (const points of projected) {
    LIMBS.forEach(([a, b], i) => {
      const p = points[a];
      const q = points[b];
      if (!p || !q) return;
      const length = Math.hypot(q[0] - p[0], q[1] - p[1]);
      ctx.save();
      ctx.translate((p[0] + q[0]) / 2, (p[1] + q[1]) / 2);
      ctx.rotate(Math.atan2(q[1] - p[1], q[0] - p[0]));
      ctx.beginPath();
      ctx.ellipse(0, 0, Math.max(length / 2, 0.5), stick, 0, 0, Math.PI * 2);
      ctx.fillStyle = rgb(COLORS[i], LIMB_SHADE);
      ctx.fill();
      ctx.restore();
    });
    points.forEach((p, k) => {
      if (!p) return;
      ctx.beginPath();
      ctx.arc(p[0], p[1], 4 * scale, 0, Math.PI * 2);
      ctx.fillStyle = rgb(COLORS[k]);
      ctx.fill();
    });
  }
}

// Depth and normal maps of the mannequin as the camera sees it: every limb is a capsule, rasterised
// per pixel with a depth buffer. Depth is white near, dark far; normals are camera-space, encoded
// as (x, y, z) * 0.5 + 0.5 in red, green, blue, on black.
function drawMaps(cam, width, height) {
  const projected = projectBodies(cam, width, height);
  const focal = height / (2 * Math.tan(THREE.MathUtils.degToRad(cam.fov) / 2));
  const zbuffer = new Float32Array(width * height).fill(Infinity);
  const normals = new Float32Array(width * height * 3);
  let nearest = Infinity;
  let farthest = 0;
  const capsule = (p, q) => {
    const rp = (LIMB_RADIUS * focal) / p[2];
    const rq = (LIMB_RADIUS * focal) / q[2];
    const minX = Math.max(0, Math.floor(Math.min(p[0] - rp, q[0] - rq)));
    const maxX = Math.min(width - 1, Math.ceil(Math.max(p[0] + rp, q[0] + rq)));
    const minY = Math.max(0, Math.floor(Math.min(p[1] - rp, q[1] - rq)));
    const maxY = Math.min(height - 1, Math.ceil(Math.max(p[1] + rp, q[1] + rq)));
    const dx = q[0] - p[0];
    const dy = q[1] - p[1];
    const lengthSquared = dx * dx + dy * dy;
    for (let y = minY; y <= maxY; ++y) {
      for (let x = minX; x <= maxX; ++x) {
        const t = lengthSquared > 0 ? Math.min(1, Math.max(0, ((x + 0.5 - p[0]) * dx + (y + 0.5 - p[1]) * dy) / lengthSquared)) : 0;
        const cx = p[0] + t * dx;
        const cy = p[1] + t * dy;
        const r = rp + t * (rq - rp);
        const ox = x + 0.5 - cx;
        const oy = y + 0.5 - cy;
        const d = Math.hypot(ox, oy);
        if (d > r) continue;
        const nz = Math.sqrt(Math.max(0, 1 - (d / r) * (d / r)));
        const z = p[2] + t * (q[2] - p[2]) - LIMB_RADIUS * nz;
        const at = y * width + x;
        if (z >= zbuffer[at]) continue;
        zbuffer[at] = z;
        normals[at * 3] = ox / r;
        normals[at * 3 + 1] = -oy / r;
        normals[at * 3 + 2] = nz;
        nearest = Math.min(nearest, z);
        farthest = Math.max(farthest, z);
      }
    }
  };
  for (const points of projected) {
    for (const [a, b] of LIMBS) {
      if (points[a] && points[b]) capsule(points[a], points[b]);
    }
    for (const p of points) {
      if (p) capsule(p, p);
    }
  }
  const make = () => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  };
  const depthCanvas = make();
  const normalCanvas = make();
  const depthContext = depthCanvas.getContext('2d');
  const normalContext = normalCanvas.getContext('2d');
  const depth = depthContext.createImageData(width, height);
  const normal = normalContext.createImageData(width, height);
  const range = Math.max(farthest - nearest, 1e-3);
  for (let at = 0; at < width * height; ++at) {
    const o = at * 4;
    depth.data[o + 3] = 255;
    normal.data[o + 3] = 255;
    if (zbuffer[at] === Infinity) continue;
    const level = Math.round(255 - ((zbuffer[at] - nearest) / range) * 191); // 64..255
    depth.data[o] = depth.data[o + 1] = depth.data[o + 2] = level;
    normal.data[o] = Math.round((normals[at * 3] * 0.5 + 0.5) * 255);
    normal.data[o + 1] = Math.round((normals[at * 3 + 1] * 0.5 + 0.5) * 255);
    normal.data[o + 2] = Math.round((normals[at * 3 + 2] * 0.5 + 0.5) * 255);
  }
  depthContext.putImageData(depth, 0, 0);
  normalContext.putImageData(normal, 0, 0);
  return { depth: depthCanvas, normal: normalCanvas };
}

// OpenPose's JSON for the 2D keypoints (x, y, confidence per keypoint; 0, 0, 0 for one off camera).
function keypointsJson(projected, width, height) {
  return {
    version: 1.3,
    people: projected.map((points) => ({
      person_id: [-1],
      pose_keypoints_2d: points.flatMap((p) =>
        p && p[0] >= 0 && p[0] < width && p[1] >= 0 && p[1] < height ? [p[0], p[1], 1] : [0, 0, 0]),
      face_keypoints_2d: [],
      hand_left_keypoints_2d: [],
      hand_right_keypoints_2d: [],
      pose_keypoints_3d: [],
      face_keypoints_3d: [],
      hand_left_keypoints_3d: [],
      hand_right_keypoints_3d: [],
    })),
    canvas_width: width,
    canvas_height: height,
  };
}

function outputSize(size) {
  const clamp = (value, fallback) => {
    const n = Math.round(Number(value));
    return Number.isFinite(n) && n >= 64 && n <= 4096 ? n : fallback;
  };
  const width = clamp(size && size.width, clamp(widthInput.value, 512));
  const height = clamp(size && size.height, clamp(heightInput.value, 768));
  return { width, height };
}

function exportCamera(width, height) {
  const cam = camera.clone();
  cam.aspect = width / height;
  cam.updateProjectionMatrix();
  cam.updateMatrixWorld(true);
  return cam;
}

function getScene() {
  return {
    format: 'quorrin-openpose-3d',
    version: 1,
    object: { bodies: bodies.map((body) => ({ keypoints: body.map((p) => [p.x, p.y, p.z]) })) },
    camera: { position: camera.position.toArray(), target: controls.target.toArray(), fov: camera.fov },
    output: outputSize(),
  };
}

function validPoint(value) {
  return Array.isArray(value) && value.length === 3 && value.every((n) => typeof n === 'number' && Number.isFinite(n));
}

// Takes a scene (an object or its JSON text). Bodies whose keypoints are not 18 points of three
// numbers are left out; the camera and output size are taken when present.
function loadScene(scene) {
  if (typeof scene === 'string') scene = JSON.parse(scene);
  const list = scene && scene.object && Array.isArray(scene.object.bodies) ? scene.object.bodies : [];
  bodies = list
    .filter((body) => body && Array.isArray(body.keypoints) && body.keypoints.length === 18 && body.keypoints.every(validPoint))
    .map((body) => body.keypoints.map((p) => new THREE.Vector3(p[0], p[1], p[2])));
  const view = scene && scene.camera;
  if (view && validPoint(view.position) && validPoint(view.target)) {
    camera.position.fromArray(view.position);
    controls.target.fromArray(view.target);
    if (typeof view.fov === 'number' && view.fov > 1 && view.fov < 170) camera.fov = view.fov;
    camera.updateProjectionMatrix();
    controls.update();
  }
  if (scene && scene.output) {
    const size = outputSize(scene.output);
    widthInput.value = size.width;
    heightInput.value = size.height;
  }
  rebuildMeshes();
}

function canvasOf(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

// The files of a preset. Every preset has the pose image; "JSON" presets add the 2D keypoints,
// "scene" presets the scene; the map presets add depth and normal images, the bundle a body mask
// and the keypoints as well. size ({width, height}) overrides the page's W and H fields.
function exportPreset(preset, poseName, size) {
  const { width, height } = outputSize(size);
  const cam = exportCamera(width, height);
  const projected = projectBodies(cam, width, height);
  const pose = canvasOf(width, height);
  drawPose(pose.getContext('2d'), projected, width, height);
  const files = [{ suffix: '_pose.png', dataUrl: pose.toDataURL('image/png') }];
  const name = String(preset || '');
  const bundle = name === 'Masks/details bundle';
  if (name.includes('JSON') || bundle || name === 'Pose + hands/face detail') {
    files.push({ suffix: '_keypoints.json', text: JSON.stringify(keypointsJson(projected, width, height), null, 2) });
  }
  if (name.includes('scene')) {
    files.push({ suffix: '_scene.json', text: JSON.stringify(getScene(), null, 2) });
  }
  if (name === 'All maps' || bundle) {
    const maps = drawMaps(cam, width, height);
    files.push({ suffix: '_depth.png', dataUrl: maps.depth.toDataURL('image/png') });
    files.push({ suffix: '_normal.png', dataUrl: maps.normal.toDataURL('image/png') });
    if (bundle) {
      const mask = canvasOf(width, height);
      const context = mask.getContext('2d');
      context.drawImage(maps.depth, 0, 0);
      const pixels = context.getImageData(0, 0, width, height);
      for (let o = 0; o < pixels.data.length; o += 4) {
        const on = pixels.data[o] > 0 ? 255 : 0;
        pixels.data[o] = pixels.data[o + 1] = pixels.data[o + 2] = on;
      }
      context.putImageData(pixels, 0, 0);
      files.push({ suffix: '_mask.png', dataUrl: mask.toDataURL('image/png') });
    }
  }
  return { files, poseName: String(poseName || 'openpose') };
}

function resetView() {
  camera.position.fromArray(DEFAULT_CAMERA.position);
  controls.target.fromArray(DEFAULT_CAMERA.target);
  camera.fov = DEFAULT_CAMERA.fov;
  camera.updateProjectionMatrix();
  controls.update();
  render();
}

function resetPose() {
  bodies = [STANDING.map((p) => new THREE.Vector3(p[0], p[1], p[2]))];
  resetView();
  rebuildMeshes();
}

// Dragging joints: a press near a joint (on screen) takes that joint and moves it in the plane
// through it that faces the camera; any other press orbits. The listener runs in the capture phase
// so the orbit controls never see a press that grabbed a joint.
let dragging = null;
const raycaster = new THREE.Raycaster();
const dragPlane = new THREE.Plane();

function pointerNdc(event) {
  const rect = surface.getBoundingClientRect();
  return new THREE.Vector2(((event.clientX - rect.left) / rect.width) * 2 - 1, -((event.clientY - rect.top) / rect.height) * 2 + 1);
}

container.addEventListener('pointerdown', (event) => {
  if (event.button !== 0) return;
  const rect = surface.getBoundingClientRect();
  const x = event.clientX - rect.left;
  const y = event.clientY - rect.top;
  let best = null;
  projectBodies(camera, rect.width, rect.height).forEach((points, b) => {
    points.forEach((p, k) => {
      if (!p) return;
      const distance = Math.hypot(p[0] - x, p[1] - y);
      if (distance <= PICK_DISTANCE && (!best || distance < best.distance)) best = { body: b, joint: k, distance };
    });
  });
  if (!best) return;
  dragging = best;
  controls.enabled = false;
  const normal = new THREE.Vector3();
  camera.getWorldDirection(normal);
  dragPlane.setFromNormalAndCoplanarPoint(normal, bodies[best.body][best.joint]);
  surface.setPointerCapture(event.pointerId);
  statusLine.textContent = KEYPOINT_NAMES[best.joint];
  event.preventDefault();
  event.stopPropagation();
}, { capture: true });

container.addEventListener('pointermove', (event) => {
  if (!dragging) return;
  raycaster.setFromCamera(pointerNdc(event), camera);
  const hit = new THREE.Vector3();
  if (raycaster.ray.intersectPlane(dragPlane, hit)) {
    bodies[dragging.body][dragging.joint].copy(hit);
    rebuildMeshes();
  }
}, { capture: true });

const endDrag = () => {
  if (!dragging) return;
  dragging = null;
  controls.enabled = true;
};
container.addEventListener('pointerup', endDrag, { capture: true });
container.addEventListener('pointercancel', endDrag, { capture: true });

controls.addEventListener('change', render);
window.addEventListener('resize', resize);
document.getElementById('reset').addEventListener('click', resetPose);
document.getElementById('reset-view').addEventListener('click', resetView);

window.OpenPoseKit = { loadScene, getScene, exportPreset, keypointNames: KEYPOINT_NAMES.slice() };

resetPose();
resize();
