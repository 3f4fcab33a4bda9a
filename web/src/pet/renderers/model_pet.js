// The default pet: a small three.js scene. With the bytes of a GLB model it shows that model and
// poses its bones by name; without them, or when the model cannot be read, it shows the
// procedural toon dog. Glyphs float on a 2D canvas above the 3D picture.

import {
  AmbientLight,
  Box3,
  DirectionalLight,
  FramebufferTexture,
  Group,
  HemisphereLight,
  LoadingManager,
  Mesh,
  NoBlending,
  OrthographicCamera,
  PerspectiveCamera,
  PlaneGeometry,
  RawShaderMaterial,
  Scene,
  Vector3,
  WebGLRenderer,
} from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { fitSquare, pixelRatio } from './canvas_scenes.js';
import { BONE_NAMES, bonePose, dogFace, dogParts, overlayScene, poseShift, rootPose } from './dog_pose.js';
import { AMBIENT_INTERVAL, DRAW_INTERVAL, DRIFT_INTERVAL, EARLY_MS, StepPacer } from './frame_pacing.js';
import { KeptPoses } from './kept_poses.js';
import { RendererLife, SceneMemo, beginPicture, defaultClock, drawDots, drawGlyphs, placeSquare, squareCanvas } from './pet_renderer.js';
import { act, createPet, isLively, reflex, setEmotion, setVitals, stepPet } from './pet_motion.js';
import { buildDog, buildShadow, toonGradient } from './procedural_dog.js';

const CAMERA_DISTANCE = 5.5;
const CAMERA_HEIGHT = 0.55;
const CAMERA_TARGET = 0.06;
const FIELD_OF_VIEW = 33;

// While the pet only breathes and sways, a new 3D frame waits until some point of the picture has
// moved this many backing pixels: each frame costs software GL several milliseconds, and a
// breathing dog moves less than two pixels each way.
const VISIBLE_SHIFT = 1;
// Between such frames the loop sleeps until the pet should have moved that far, within these
// bounds, and never past the next blink, antic draw, Z or growl.
const LONGEST_SLEEP = 1;

// The dog's face disc is drawn in a pass of its own over a kept picture.
const FACE_LAYER = 1;

// A kept picture goes back on the canvas as it was taken: premultiplied texels written unblended,
// one texel a pixel.
const KEPT_VERTEX = `
attribute vec3 position;
attribute vec2 uv;
varying vec2 at;
void main() {
  at = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}`;
const KEPT_FRAGMENT = `
precision highp float;
uniform sampler2D picture;
varying vec2 at;
void main() {
  gl_FragColor = texture2D(picture, at);
}`;

// A GLB read from the data folder must not reach the network: only its own embedded parts load.
function embeddedOnly(url) {
  return /^(data|blob):/i.test(url) ? url : 'data:,';
}

function copyOf(bytes) {
  if (bytes instanceof ArrayBuffer) return bytes.slice(0);
  if (ArrayBuffer.isView(bytes)) return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  throw new Error('model bytes must be an ArrayBuffer or a typed array');
}

function releaseTexture(texture) {
  const data = texture.source?.data;
  if (typeof ImageBitmap !== 'undefined' && data instanceof ImageBitmap) data.close();
  texture.dispose();
}

// Frees every geometry, material and texture under `object`.
export function disposeTree(object) {
  object.traverse((node) => {
    node.geometry?.dispose();
    const materials = Array.isArray(node.material) ? node.material : node.material ? [node.material] : [];
    for (const material of materials) {
      for (const value of Object.values(material)) if (value?.isTexture) releaseTexture(value);
      material.dispose();
    }
  });
}

export class ModelPet extends RendererLife {
  // `modelBytes`: the GLB (ArrayBuffer or typed array), or null for the procedural dog.
  constructor({ modelBytes = null, clock = defaultClock(), random = Math.random } = {}) {
    super({ clock });
    this.modelBytes = modelBytes;
    this.random = random;
    this.state = createPet('dog', random);
    this.shape = 'none';
    this.bones = new Map();
    this.rest = new Map();
    this.dog = null;
    this.model = null;
    this.lastPose = null;
    this.pacer = new StepPacer(DRAW_INTERVAL);
    this.shiftSpeed = null;
    this.faceMemo = new SceneMemo();
    this.overlayMemo = new SceneMemo();
    this.renderer = null;
    this.overlay = null;
    this.contextLost = false;
    this.lastRender = -Infinity;
    // Pictures of the resting pet by pose, and whether the one on the canvas is one of them.
    this.kept = new KeptPoses();
    this.fromKept = false;
  }

  build(host) {
    const fit = fitSquare(host.clientWidth, host.clientHeight);
    const renderer = new WebGLRenderer({ alpha: true, antialias: true, powerPreference: 'low-power' });
    this.renderer = renderer;
    if (renderer.getContext().isContextLost()) throw new Error('WebGL context lost');
    renderer.setPixelRatio(pixelRatio(this.win?.devicePixelRatio));
    renderer.setSize(fit.side, fit.side);
    renderer.setClearColor(0x000000, 0);
    const canvas = renderer.domElement;
    placeSquare(canvas, fit);
    this.onContextLost = () => this.contextWentAway();
    this.onContextRestored = () => this.contextCameBack();
    canvas.addEventListener('webglcontextlost', this.onContextLost);
    canvas.addEventListener('webglcontextrestored', this.onContextRestored);

    const overlay = squareCanvas(host, { overlay: true });
    this.overlay = overlay;
    this.overlayCtx = overlay.canvas.getContext('2d');

    this.scene = new Scene();
    // Far enough back that the head, the ears and an excited bounce stay in the square picture:
    // nearer, at (0, 0.45, 4.6) aimed at (0, -0.1, 0), the top of the head is cut off.
    this.camera = new PerspectiveCamera(FIELD_OF_VIEW, 1, 0.1, 50);
    this.camera.position.set(0, CAMERA_HEIGHT, CAMERA_DISTANCE);
    this.camera.lookAt(0, CAMERA_TARGET, 0);
    this.camera.layers.enable(FACE_LAYER);
    // Backing pixels per scene unit at the pet.
    const distance = this.camera.position.distanceTo(new Vector3(0, CAMERA_TARGET, 0));
    const seen = 2 * distance * Math.tan(((FIELD_OF_VIEW / 2) * Math.PI) / 180);
    this.pixelsPerUnit = canvas.width / seen;
    this.scene.add(new AmbientLight(0xffffff, 0.85));
    const sun = new DirectionalLight(0xfff2e0, 1.15);
    sun.position.set(1.6, 2.4, 3);
    this.scene.add(sun);
    this.scene.add(new HemisphereLight(0xffffff, 0xd8c8b8, 0.5));
    this.root = new Group();
    this.scene.add(this.root);
    this.gradient = toonGradient();
    this.keptMaterial = new RawShaderMaterial({
      vertexShader: KEPT_VERTEX,
      fragmentShader: KEPT_FRAGMENT,
      uniforms: { picture: { value: null } },
      blending: NoBlending,
      depthTest: false,
      depthWrite: false,
    });
    const quad = new Mesh(new PlaneGeometry(2, 2), this.keptMaterial);
    quad.frustumCulled = false;
    this.keptScene = new Scene();
    this.keptScene.add(quad);
    this.keptCamera = new OrthographicCamera();
    // The shadow stays on the floor while the pet bounces and squashes.
    this.scene.add(buildShadow(this.doc));

    if (this.modelBytes) this.loadModel(this.modelBytes);
    else this.buildDog();

    host.appendChild(canvas);
    host.appendChild(overlay.canvas);
    this.startLoop({
      update: (dt) => this.advance(dt),
      draw: (force) => this.draw(force),
      interval: () => this.interval(),
      quiet: () => this.quiet(),
    });
  }

  buildDog() {
    this.dog = buildDog(this.doc, this.gradient);
    this.dog.face.disc.layers.set(FACE_LAYER);
    this.root.add(this.dog.group);
    this.shape = 'dog';
  }

  // The meshopt decoder starts a WebAssembly instance of its own as its module loads: it loads
  // with the first model, not with every page.
  loadModel(bytes) {
    this.shape = 'loading';
    const manager = new LoadingManager();
    manager.setURLModifier(embeddedOnly);
    const loader = new GLTFLoader(manager);
    import('three/examples/jsm/libs/meshopt_decoder.module.js')
      .then(({ MeshoptDecoder }) => {
        if (this.destroyed) return;
        loader.setMeshoptDecoder(MeshoptDecoder);
        loader.parse(
          copyOf(bytes),
          '',
          (gltf) => this.modelLoaded(gltf.scene),
          (error) => this.modelFailed(error),
        );
      })
      .catch((error) => this.modelFailed(error));
  }

  modelLoaded(model) {
    if (this.destroyed) {
      disposeTree(model);
      return;
    }
    const names = [];
    model.traverse((node) => {
      if (node.isBone) {
        this.bones.set(node.name, node);
        this.rest.set(node.name, node.rotation.clone());
        names.push(node.name);
      }
      if (node.isSkinnedMesh) node.frustumCulled = false;
    });
    const box = new Box3().setFromObject(model);
    const size = box.getSize(new Vector3());
    const centre = box.getCenter(new Vector3());
    const largest = Math.max(size.x, size.y, size.z === 0 ? 1 : size.z);
    const scale = Number.isFinite(largest) && largest > 0 ? 2.35 / largest : 1;
    model.scale.setScalar(scale);
    if (Number.isFinite(centre.x)) model.position.set(-centre.x * scale, -centre.y * scale - 0.12, -centre.z * scale);
    this.model = model;
    this.root.add(model);
    this.shape = this.bones.size ? 'bones' : 'rigid';
    this.showSoon();
    console.log('[bibo] 骨骼:', names.join(','));
  }

  modelFailed(error) {
    console.warn('GLB 模型加载失败，Bibo隐身了：', error);
    if (this.destroyed || this.shape === 'dog') return;
    // Never only a shadow: the dog stands in for the model.
    this.buildDog();
    this.showSoon();
  }

  // A new shape is drawn at the next frame, whatever the pace.
  showSoon() {
    this.dropKept();
    this.lastRender = -Infinity;
    this.lastPose = null;
    this.shiftSpeed = null;
    this.wake();
  }

  pose() {
    const shape = this.shape === 'loading' ? 'rigid' : this.shape;
    return {
      shape: this.shape,
      root: rootPose(this.state, shape),
      parts: shape === 'dog' ? dogParts(this.state) : null,
      bones: shape === 'bones' ? bonePose(this.state) : null,
    };
  }

  applyPose(pose) {
    const { root } = pose;
    this.root.scale.set(...root.scale);
    this.root.position.y = root.y;
    this.root.rotation.set(...root.rotation);
    if (pose.parts && this.dog) {
      const d = this.dog;
      const p = pose.parts;
      d.head.rotation.set(...p.head);
      d.earLeft.rotation.set(...p.earLeft);
      d.earRight.rotation.set(...p.earRight);
      d.tail.rotation.z = p.tail;
      d.footLeft.position.set(...p.footLeft.at);
      d.footLeft.rotation.z = p.footLeft.roll;
      d.footRight.position.set(...p.footRight.at);
      d.footRight.rotation.z = p.footRight.roll;
    }
    if (pose.bones) {
      for (const name of BONE_NAMES) {
        const bone = this.bones.get(name);
        if (!bone) continue;
        const rest = this.rest.get(name);
        const r = pose.bones[name];
        bone.rotation.set(rest.x + r[0], rest.y + r[1], rest.z + r[2]);
      }
    }
  }

  // Whether the pet needs smooth motion now. A blink counts only where it shows: the dog's oval
  // eyes; its closed arcs and a loaded model have nothing that blinks. The tail never counts: it
  // wags behind the body unless the dog turns or tips over, which only a lively dog does.
  lively() {
    const s = this.state;
    const blinkShows = s.blink >= 0 && this.dog !== null && dogFace(s).eyes === 'oval';
    return isLively(s.blink < 0 || blinkShows ? s : { ...s, blink: -1 });
  }

  // Whether the pet only breathes and sways (a blink aside: the face is drawn apart).
  resting() {
    return !isLively({ ...this.state, blink: -1 });
  }

  // The loop steps only when it draws; a step after a planned sleep covers all of it.
  advance(dt) {
    for (const step of this.pacer.steps(dt, this.clock.now())) this.state = stepPet(this.state, step, this.random);
  }

  // Seconds the frame loop may sleep before the next draw.
  interval() {
    return this.pacer.plan(this.lively() ? DRAW_INTERVAL : this.state.glyphs.length ? DRIFT_INTERVAL : this.swaySleep());
  }

  // While the pet only breathes and sways: until it has moved a pixel at its latest speed, but
  // not past what comes next by itself.
  swaySleep() {
    const s = this.state;
    // Not measured yet (just mounted or reshaped): the shortest sleep.
    if (this.shiftSpeed === null) return AMBIENT_INTERVAL;
    const untilShift = this.shiftSpeed > 0 ? VISIBLE_SHIFT / this.shiftSpeed : LONGEST_SLEEP;
    const next = [untilShift];
    if (this.dog && dogFace(s).eyes === 'oval') next.push(s.untilBlink);
    if (!s.antic) next.push(1 - s.idleClock, s.growl);
    if (s.emotion === 'sleepy') next.push(s.untilZ);
    return Math.min(LONGEST_SLEEP, Math.max(AMBIENT_INTERVAL, Math.min(...next)));
  }

  // Whether a pose needs a new 3D frame: any visible change while lively, a pixel's worth while
  // the pet only breathes and sways.
  moved(pose, lively, now) {
    const shift = poseShift(this.lastPose, pose);
    if (lively) return shift > 0;
    const pixels = shift * this.pixelsPerUnit;
    // Pixels a second, for the next sleep.
    if (Number.isFinite(pixels) && now > this.lastRender) this.shiftSpeed = (pixels * 1000) / (now - this.lastRender);
    return pixels >= VISIBLE_SHIFT;
  }

  // The 3D picture and the glyph overlay draw apart: Zs drifting over a dozing dog need no new
  // 3D frame each time they move.
  draw(force) {
    if (this.contextLost) return;
    const next = this.next(force);
    // The scene always holds the latest pose; only drawing it waits for a visible change.
    if (next.latest) this.applyPose(next.latest);
    if (next.pose) {
      this.lastRender = next.now;
      this.lastPose = next.pose;
      if (next.face) {
        this.faceMemo.changed(next.face, true);
        this.dog.face.disc.material.map = this.dog.face.faces.texture(next.face);
      }
      this.show(next.pose, !force && this.resting());
    }
    if (next.overlay) {
      const overlay = next.overlay;
      this.overlayMemo.changed(overlay, true);
      beginPicture(this.overlayCtx, this.overlay.scale);
      drawDots(this.overlayCtx, overlay.dots, 175, 52, '#b9a58f', this.overlay.text);
      drawGlyphs(this.overlayCtx, overlay.glyphs, this.overlay.text);
      // An empty overlay is hidden: the engine composites every canvas shown with each frame,
      // empty or not. Hidden rather than taken out, as a sleeping dog's Zs come and go.
      this.overlay.canvas.style.visibility = overlay.dots || overlay.glyphs.length ? 'visible' : 'hidden';
    }
  }

  // Whether a draw now would change nothing on screen (the frame loop then asks for no display
  // frame). Like a draw, it measures the pet's speed for the next sleep.
  quiet() {
    if (this.contextLost) return true;
    const next = this.next(false);
    return !next.pose && !next.overlay;
  }

  // What a draw at this moment puts on screen: the pose of a new 3D frame (null: none) with its
  // face when that changed, and the overlay when it changed; `latest` is the pose worked out.
  next(force) {
    const now = this.clock.now();
    const face = this.dog ? dogFace(this.state) : null;
    const faceChanged = face !== null && (force || this.faceMemo.differs(face));
    const lively = this.lively();
    const wait = (lively ? DRAW_INTERVAL : AMBIENT_INTERVAL) * 1000 - EARLY_MS;
    const poseDue = force || faceChanged || now - this.lastRender >= wait;
    const latest = poseDue ? this.pose() : null;
    const render = latest !== null && (force || faceChanged || this.moved(latest, lively, now));
    const overlay = overlayScene(this.state);
    return {
      now,
      latest,
      pose: render ? latest : null,
      face: render && faceChanged ? face : null,
      overlay: force || this.overlayMemo.differs(overlay) ? overlay : null,
    };
  }

  // Puts the pose on the canvas. A resting pet goes on from a kept picture of a pose near enough;
  // otherwise the scene is rendered, and while resting the picture is kept. The dog's face is no
  // part of a kept picture: drawn over it, as the engine draws it after the body anyway, it blinks
  // on a kept body.
  show(pose, resting) {
    const kept = resting && this.shape !== 'loading' ? this.kept.find(pose, this.pixelsPerUnit) : null;
    if (kept) {
      this.keptMaterial.uniforms.picture.value = kept;
      this.renderer.render(this.keptScene, this.keptCamera);
      this.drawFace();
      this.fromKept = true;
      return;
    }
    this.fromKept = false;
    if (!resting || this.shape === 'loading') {
      this.renderer.render(this.scene, this.camera);
      return;
    }
    this.camera.layers.disable(FACE_LAYER);
    this.renderer.render(this.scene, this.camera);
    this.camera.layers.enable(FACE_LAYER);
    this.keep(pose);
    this.drawFace();
  }

  // The face alone over the picture on the canvas.
  drawFace() {
    if (!this.dog) return;
    this.camera.layers.set(FACE_LAYER);
    this.renderer.autoClear = false;
    this.renderer.render(this.scene, this.camera);
    this.renderer.autoClear = true;
    this.camera.layers.set(0);
    this.camera.layers.enable(FACE_LAYER);
  }

  // A copy of the picture just rendered, while the canvas still holds it.
  keep(pose) {
    const canvas = this.renderer.domElement;
    const picture = new FramebufferTexture(canvas.width, canvas.height);
    this.renderer.copyFramebufferToTexture(picture);
    this.kept.keep(pose, picture)?.dispose();
  }

  dropKept() {
    for (const picture of this.kept.clear()) picture.dispose();
    if (this.keptMaterial) this.keptMaterial.uniforms.picture.value = null;
    this.fromKept = false;
  }

  // Nothing is drawn while the context is gone; three.js rebuilds its state when it returns.
  contextWentAway() {
    this.contextLost = true;
  }

  contextCameBack() {
    this.contextLost = false;
    // Kept pictures were lost with the context.
    this.dropKept();
    this.faceMemo = new SceneMemo();
    this.lastPose = null;
    this.shiftSpeed = null;
  }

  teardown() {
    this.dropKept();
    if (this.scene) disposeTree(this.scene);
    if (this.keptScene) disposeTree(this.keptScene);
    this.gradient?.dispose();
    if (this.dog) {
      this.dog.face.faces.dispose();
      this.dog.face.blank.dispose();
    }
    if (this.renderer) {
      const canvas = this.renderer.domElement;
      canvas.removeEventListener('webglcontextlost', this.onContextLost);
      canvas.removeEventListener('webglcontextrestored', this.onContextRestored);
      this.renderer.dispose();
      // Give the context back now: engines allow only a few at a time.
      this.renderer.forceContextLoss();
      canvas.remove();
    }
    if (this.overlay) {
      this.overlay.canvas.width = 0;
      this.overlay.canvas.height = 0;
      this.overlay.canvas.remove();
    }
    this.renderer = null;
    this.overlay = null;
    this.scene = null;
    this.keptScene = null;
    this.keptMaterial = null;
    this.root = null;
    this.dog = null;
    this.model = null;
    this.bones.clear();
    this.rest.clear();
    this.modelBytes = null;
  }

  setEmotion(emotion, intensity = 0.5) {
    if (this.destroyed) return;
    this.state = setEmotion(this.state, emotion, intensity, this.random);
    this.wake();
  }

  setVitals(mood, energy) {
    if (this.destroyed) return;
    this.state = setVitals(this.state, mood, energy);
    this.wake();
  }

  reflex(kind) {
    if (this.destroyed) return;
    this.state = reflex(this.state, kind, this.random);
    this.wake();
  }

  act(action) {
    return this.acted(action, () => {
      const out = act(this.state, action);
      this.state = out.state;
      return out.handled;
    });
  }
}
