// Bibo as a toon dog made of spheres, with a face painted on a canvas texture, and the soft
// ground shadow under every model. Builds three.js objects; model_pet.js poses them.

import {
  CanvasTexture,
  CircleGeometry,
  DataTexture,
  Group,
  Mesh,
  MeshBasicMaterial,
  MeshToonMaterial,
  NearestFilter,
  PlaneGeometry,
  RGBAFormat,
  SRGBColorSpace,
  SphereGeometry,
} from 'three';
import { FOOT_HOME } from './dog_pose.js';

const FUR = '#f7ecd9';
const PAWS = '#efdfc4';
const PATCHES = '#dd9455';
const INK = '#3a2e26';
export const FACE_SIZE = 256;

// Three tones of light: shadow, mid, lit.
export function toonGradient() {
  const tones = [120, 200, 255];
  const data = new Uint8Array(tones.flatMap((v) => [v, v, v, 255]));
  const texture = new DataTexture(data, 3, 1, RGBAFormat);
  texture.minFilter = NearestFilter;
  texture.magFilter = NearestFilter;
  texture.generateMipmaps = false;
  texture.needsUpdate = true;
  return texture;
}

export function buildShadow(doc) {
  const canvas = doc.createElement('canvas');
  canvas.width = 128;
  canvas.height = 128;
  const ctx = canvas.getContext('2d');
  const fade = ctx.createRadialGradient(64, 64, 8, 64, 64, 60);
  fade.addColorStop(0, 'rgba(60,45,60,0.30)');
  fade.addColorStop(1, 'rgba(60,45,60,0)');
  ctx.fillStyle = fade;
  ctx.fillRect(0, 0, 128, 128);
  const texture = new CanvasTexture(canvas);
  texture.colorSpace = SRGBColorSpace;
  const mesh = new Mesh(
    new PlaneGeometry(2.3, 1.5),
    new MeshBasicMaterial({ map: texture, transparent: true, depthWrite: false }),
  );
  mesh.rotation.x = -Math.PI / 2;
  mesh.position.y = -1.28;
  mesh.renderOrder = -1;
  return mesh;
}

// Segments of each ball. Under software GL with multisampling a 3D frame costs about as much per
// triangle as per pixel: 24 × 18 renders in three fifths the time of 32 × 24, and its outline
// differs from the round one by under a third of a pixel at twice the pet's usual size.
const BALL_SEGMENTS = [24, 18];

function ball(radius, scale, material, at = [0, 0, 0]) {
  const mesh = new Mesh(new SphereGeometry(radius, ...BALL_SEGMENTS), material);
  mesh.scale.set(...scale);
  mesh.position.set(...at);
  return mesh;
}

// The dog's faces, each painted once on a canvas texture of its own and kept, the most recently
// shown last, up to `limit`: a blink goes through the same few faces time and again, and uploading
// a painted face costs software GL about 2 ms, more than the frame it shows in.
export const FACES_KEPT = 6;

export class DogFaces {
  constructor(doc, limit = FACES_KEPT) {
    this.doc = doc;
    this.limit = limit;
    this.kept = new Map();
  }

  // The texture that shows `face` (dog_pose.js dogFace).
  texture(face) {
    const key = JSON.stringify(face);
    const found = this.kept.get(key);
    if (found) {
      this.kept.delete(key);
      this.kept.set(key, found);
      return found.texture;
    }
    const canvas = this.doc.createElement('canvas');
    canvas.width = FACE_SIZE;
    canvas.height = FACE_SIZE;
    paintDogFace(canvas.getContext('2d'), face);
    const texture = new CanvasTexture(canvas);
    texture.colorSpace = SRGBColorSpace;
    this.kept.set(key, { canvas, texture });
    for (const [oldest, picture] of this.kept) {
      if (this.kept.size <= this.limit) break;
      this.kept.delete(oldest);
      release(picture);
    }
    return texture;
  }

  dispose() {
    for (const picture of this.kept.values()) release(picture);
    this.kept.clear();
  }
}

function release({ canvas, texture }) {
  texture.dispose();
  canvas.width = 0;
  canvas.height = 0;
}

// The dog's parts, all under one group; `face` holds the faces painted so far and the disc that
// shows one.
export function buildDog(doc, gradient) {
  const fur = new MeshToonMaterial({ color: FUR, gradientMap: gradient });
  const paws = new MeshToonMaterial({ color: PAWS, gradientMap: gradient });
  const patches = new MeshToonMaterial({ color: PATCHES, gradientMap: gradient });
  const group = new Group();

  group.add(ball(0.78, [1, 0.88, 0.92], fur, [0, -0.45, 0]));

  const head = new Group();
  head.position.set(0, 0.62, 0.08);
  head.add(ball(0.82, [1, 0.94, 0.95], fur));
  group.add(head);

  const ear = (x) => {
    const pivot = new Group();
    pivot.position.set(x, 0.5, 0.02);
    pivot.add(ball(0.3, [0.75, 1.55, 0.42], patches, [0, -0.34, 0]));
    head.add(pivot);
    return pivot;
  };
  const earLeft = ear(-0.68);
  const earRight = ear(0.68);

  // Until the first face shows, one clear texel: the disc always has a texture, so that showing
  // another face never needs another shader.
  const faces = new DogFaces(doc);
  const blank = new DataTexture(new Uint8Array(4), 1, 1, RGBAFormat);
  blank.colorSpace = SRGBColorSpace;
  blank.needsUpdate = true;
  const disc = new Mesh(new CircleGeometry(0.62, 48), new MeshBasicMaterial({ map: blank, transparent: true }));
  disc.position.set(0, -0.06, 0.79);
  head.add(disc);

  const footLeft = ball(0.21, [1, 0.72, 1.1], paws, FOOT_HOME.left);
  const footRight = ball(0.21, [1, 0.72, 1.1], paws, FOOT_HOME.right);
  group.add(footLeft, footRight);

  const tail = new Group();
  tail.position.set(0.42, -0.72, -0.62);
  tail.rotation.set(-0.5, 0, -0.3);
  tail.add(ball(0.2, [0.55, 1.6, 0.55], patches, [0, 0.24, 0]));
  group.add(tail);

  return { group, head, earLeft, earRight, tail, footLeft, footRight, face: { faces, blank, disc } };
}

function ellipse(ctx, x, y, rx, ry) {
  ctx.beginPath();
  ctx.ellipse(x, y, Math.max(0.01, rx), Math.max(0.01, ry), 0, 0, Math.PI * 2);
}

// Paints a face (dog_pose.js dogFace) on the 256 × 256 face canvas; outside the features the
// canvas stays clear, so the fur shows through.
export function paintDogFace(ctx, face) {
  ctx.clearRect(0, 0, FACE_SIZE, FACE_SIZE);
  ctx.strokeStyle = INK;
  ctx.fillStyle = INK;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.lineWidth = 6;

  ctx.fillStyle = `rgba(255,150,160,${face.cheeks})`;
  for (const side of [-1, 1]) {
    ellipse(ctx, 128 + side * 80, 146, 19, 12);
    ctx.fill();
  }

  for (const side of [-1, 1]) {
    const ex = 128 + side * 52 + face.shiftX;
    const ey = 108 + face.shiftY;
    ctx.fillStyle = INK;
    ctx.beginPath();
    if (face.eyes === 'chevron') {
      ctx.moveTo(ex + side * 10, ey - 10);
      ctx.lineTo(ex - side * 8, ey);
      ctx.lineTo(ex + side * 10, ey + 10);
      ctx.stroke();
    } else if (face.eyes === 'arc') {
      ctx.arc(ex, ey + 6, 13, Math.PI * 1.12, Math.PI * 1.88);
      ctx.stroke();
    } else {
      ellipse(ctx, ex, ey, face.eyeWidth / 2, face.eyeHeight / 2);
      ctx.fill();
      if (face.highlight) {
        ctx.fillStyle = '#ffffff';
        ellipse(ctx, ex - 3, ey - face.eyeHeight * 0.22, 3.6, 3.6);
        ctx.fill();
      }
    }
    if (face.brows) {
      ctx.lineWidth = 5;
      ctx.beginPath();
      ctx.moveTo(ex - side * 13, ey - 31);
      ctx.lineTo(ex + side * 10, ey - 22);
      ctx.stroke();
      ctx.lineWidth = 6;
    }
  }

  ctx.fillStyle = INK;
  ellipse(ctx, 128, 148, 6.5, 4.5);
  ctx.fill();
  ctx.fillStyle = 'rgba(255,255,255,0.7)';
  ellipse(ctx, 126, 146.5, 2, 1.2);
  ctx.fill();

  ctx.fillStyle = INK;
  ctx.lineWidth = 5;
  ctx.beginPath();
  switch (face.mouth) {
    case 'open':
      ctx.moveTo(110, 160);
      ctx.quadraticCurveTo(128, 204, 146, 160);
      ctx.closePath();
      ctx.fill();
      ctx.fillStyle = '#ff9aa8';
      ellipse(ctx, 128, 178, 9, 6.5);
      ctx.fill();
      break;
    case 'double_arc':
      ctx.arc(117, 156, 11, Math.PI * 0.1, Math.PI * 0.9);
      ctx.moveTo(150, 156 + Math.sin(Math.PI * 0.1) * 11);
      ctx.arc(139, 156, 11, Math.PI * 0.1, Math.PI * 0.9);
      ctx.stroke();
      break;
    case 'frown':
      ctx.arc(128, 182, 15, Math.PI * 1.22, Math.PI * 1.78);
      ctx.stroke();
      break;
    case 'tall_o':
      ellipse(ctx, 128, 172, 7, 11);
      ctx.fill();
      break;
    case 'small_o':
      ellipse(ctx, 128, 166, 5, 5);
      ctx.fill();
      break;
    case 'flat':
      ctx.moveTo(114, 166);
      ctx.lineTo(142, 166);
      ctx.stroke();
      break;
    default:
      ctx.moveTo(128, 152);
      ctx.lineTo(128, 158);
      ctx.moveTo(113, 158);
      ctx.quadraticCurveTo(120.5, 167, 128, 158);
      ctx.quadraticCurveTo(135.5, 167, 143, 158);
      ctx.stroke();
  }
}
