// The penguin: the built-in skin "dev-penguin" on a 2D canvas, with a teal scarf, a hungry
// belly and four idle antics.

import { CanvasPet } from './canvas_pet.js';
import { penguinScene } from './canvas_scenes.js';
import { act, setVitals } from './pet_motion.js';
import { drawDots, drawGlyphs } from './pet_renderer.js';

const LIGHT = '#f7f2e6';
const ORANGE = '#ff9a5c';
const ORANGE_EDGE = '#e8814a';

function ellipse(ctx, x, y, rx, ry, rotation = 0) {
  ctx.beginPath();
  ctx.ellipse(x, y, Math.max(0.01, rx), Math.max(0.01, ry), rotation, 0, Math.PI * 2);
}

// Body-centred coordinates: the body is 66 × 74 around (0, 0).
const EYE_Y = -44;
const BEAK_Y = -30;

function paintFlipper(ctx, side, flipper) {
  ctx.save();
  ctx.translate(side * 54, -22 + flipper.dy);
  ctx.rotate(flipper.angle);
  ctx.fillStyle = '#2b3654';
  ellipse(ctx, 0, 24, 11, 27);
  ctx.fill();
  ctx.restore();
}

function paintBeak(ctx, beak) {
  ctx.fillStyle = ORANGE;
  ctx.strokeStyle = ORANGE_EDGE;
  ctx.lineWidth = 1.6;
  if (beak === 'open' || beak === 'open_wide') {
    const low = beak === 'open_wide' ? 9 : 6;
    ctx.fillStyle = '#7a3b3b';
    ellipse(ctx, 0, BEAK_Y + 1, 7, low * 0.6 + 2);
    ctx.fill();
    ctx.fillStyle = ORANGE;
    ellipse(ctx, 0, BEAK_Y - 3, 9.5, 4.2);
    ctx.fill();
    ctx.stroke();
    ellipse(ctx, 0, BEAK_Y + low, 7, 3.4);
    ctx.fill();
    ctx.stroke();
    return;
  }
  ctx.beginPath();
  if (beak === 'down') {
    ctx.moveTo(-9.5, BEAK_Y + 2);
    ctx.quadraticCurveTo(0, BEAK_Y - 10, 9.5, BEAK_Y + 2);
    ctx.quadraticCurveTo(0, BEAK_Y - 2, -9.5, BEAK_Y + 2);
  } else {
    ctx.moveTo(-10, BEAK_Y - 1);
    ctx.quadraticCurveTo(0, BEAK_Y - 8, 10, BEAK_Y - 1);
    ctx.quadraticCurveTo(0, BEAK_Y + 8, -10, BEAK_Y - 1);
  }
  ctx.closePath();
  ctx.fill();
  ctx.stroke();
}

function paintFace(ctx, face) {
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const side of [-1, 1]) {
    const ex = side * 22;
    if (face.eyes === 'oval') {
      ctx.fillStyle = '#ffffff';
      ellipse(ctx, ex, EYE_Y, 8, face.eyeHeight + 1.5);
      ctx.fill();
      ctx.fillStyle = '#232c45';
      ellipse(ctx, ex + side * 1.5, EYE_Y + 1, 4.6, Math.max(0.6, face.eyeHeight * 0.62));
      ctx.fill();
      if (face.eyeHeight > 3) {
        ctx.fillStyle = '#ffffff';
        ellipse(ctx, ex + side * 1.5 - 1.6, EYE_Y - face.eyeHeight * 0.25, 1.6, 1.6);
        ctx.fill();
      }
    } else {
      ctx.strokeStyle = LIGHT;
      ctx.lineWidth = 3.2;
      ctx.beginPath();
      if (face.eyes === 'arc') {
        ctx.arc(ex, EYE_Y + 3, 7, Math.PI * 1.1, Math.PI * 1.9);
      } else {
        // Squeezed shut: > <, pointing at the beak.
        ctx.moveTo(ex + side * 6, EYE_Y - 5);
        ctx.lineTo(ex - side * 4, EYE_Y);
        ctx.lineTo(ex + side * 6, EYE_Y + 5);
      }
      ctx.stroke();
    }
    if (face.brows) {
      ctx.strokeStyle = LIGHT;
      ctx.lineWidth = 2.6;
      ctx.beginPath();
      ctx.moveTo(ex - side * 8, EYE_Y - 19);
      ctx.lineTo(ex + side * 7, EYE_Y - 14);
      ctx.stroke();
    }
  }
  if (face.cheeks > 0) {
    ctx.fillStyle = `rgba(255, 143, 171, ${face.cheeks})`;
    for (const side of [-1, 1]) {
      ellipse(ctx, side * 36, BEAK_Y + 2, 8, 5);
      ctx.fill();
    }
  }
  paintBeak(ctx, face.beak);
}

export function paintPenguin(ctx, scene, text = 1) {
  ctx.fillStyle = 'rgba(40, 50, 80, 0.16)';
  ellipse(ctx, scene.x, scene.ground + 2, scene.rx * 0.9 * Math.min(1.5, Math.abs(scene.sx)), 7);
  ctx.fill();

  ctx.save();
  ctx.translate(scene.x, scene.ground - scene.lift);
  ctx.rotate(scene.tilt);
  ctx.scale(scene.sx, scene.sy);
  ctx.translate(0, -scene.ry);

  // Feet first, so the body sits on them.
  ctx.fillStyle = ORANGE;
  ctx.strokeStyle = ORANGE_EDGE;
  ctx.lineWidth = 1.6;
  for (const side of [-1, 1]) {
    ellipse(ctx, side * 24, scene.ry - 3, 17, 7.5);
    ctx.fill();
    ctx.stroke();
  }

  const body = ctx.createLinearGradient(0, -scene.ry, 0, scene.ry);
  body.addColorStop(0, '#5a6b96');
  body.addColorStop(1, '#38466e');
  ctx.fillStyle = body;
  ellipse(ctx, 0, 0, scene.rx, scene.ry);
  ctx.fill();

  ctx.fillStyle = LIGHT;
  ellipse(ctx, 0, 24, 44, 44);
  ctx.fill();

  // The scarf and its swaying end.
  ctx.fillStyle = '#7fd8c8';
  ctx.beginPath();
  ctx.moveTo(-60, -22);
  ctx.quadraticCurveTo(0, -8, 60, -22);
  ctx.lineTo(59, -12);
  ctx.quadraticCurveTo(0, 3, -59, -12);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = '#5cbcab';
  ctx.beginPath();
  ctx.moveTo(22, -14);
  ctx.lineTo(34, -16);
  ctx.lineTo(38 + scene.scarfSway, 14);
  ctx.lineTo(26 + scene.scarfSway, 16);
  ctx.closePath();
  ctx.fill();

  if (scene.face) paintFace(ctx, scene.face);
  paintFlipper(ctx, -1, scene.flippers.left);
  paintFlipper(ctx, 1, scene.flippers.right);
  ctx.restore();

  drawDots(ctx, scene.dots, 172, 80, '#5a6b96', text);
  drawGlyphs(ctx, scene.glyphs, text);
}

export class PenguinPet extends CanvasPet {
  constructor(options = {}) {
    super('penguin', penguinScene, paintPenguin, options);
  }

  setVitals(mood, energy) {
    if (this.destroyed) return;
    this.state = setVitals(this.state, mood, energy);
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
