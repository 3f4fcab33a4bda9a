// The jelly: a purple blob on a 2D canvas, the built-in skin "jelly" and the pet shown whenever
// another renderer cannot start.

import { CanvasPet } from './canvas_pet.js';
import { jellyScene } from './canvas_scenes.js';
import { drawDots, drawGlyphs } from './pet_renderer.js';

const INK = '#2d2350';

function ellipse(ctx, x, y, rx, ry, rotation = 0) {
  ctx.beginPath();
  ctx.ellipse(x, y, Math.max(0.01, rx), Math.max(0.01, ry), rotation, 0, Math.PI * 2);
}

function paintFace(ctx, face, cy) {
  ctx.strokeStyle = INK;
  ctx.fillStyle = INK;
  ctx.lineWidth = 3.2;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const ey = cy - 6 + face.shiftY;
  for (const side of [-1, 1]) {
    const ex = side * 26 + face.shiftX;
    if (face.eyes === 'arc') {
      ctx.beginPath();
      ctx.arc(ex, ey + 3, 7.5, Math.PI * 1.1, Math.PI * 1.9);
      ctx.stroke();
    } else {
      ctx.fillStyle = INK;
      ellipse(ctx, ex, ey, 6.2, face.eyeHeight);
      ctx.fill();
      if (face.highlight) {
        ctx.fillStyle = '#ffffff';
        ellipse(ctx, ex - 2, ey - face.eyeHeight * 0.4, 2.2, 2.2);
        ctx.fill();
      }
    }
    if (face.brows) {
      ctx.beginPath();
      ctx.moveTo(ex - side * 8, ey - 18);
      ctx.lineTo(ex + side * 7, ey - 13);
      ctx.stroke();
    }
  }
  if (face.cheeks > 0) {
    ctx.fillStyle = `rgba(255, 130, 170, ${face.cheeks})`;
    for (const side of [-1, 1]) {
      ellipse(ctx, side * 43, cy + 8, 10, 6);
      ctx.fill();
    }
  }
  const my = cy + 14;
  ctx.fillStyle = INK;
  ctx.beginPath();
  switch (face.mouth) {
    case 'smile':
      ctx.arc(0, my - 6, 10, Math.PI * 0.15, Math.PI * 0.85);
      ctx.stroke();
      break;
    case 'open':
      ctx.moveTo(-11, my - 3);
      ctx.quadraticCurveTo(0, my + 20, 11, my - 3);
      ctx.closePath();
      ctx.fill();
      ctx.fillStyle = '#ff8fab';
      ellipse(ctx, 0, my + 5, 5, 3);
      ctx.fill();
      break;
    case 'frown':
      ctx.arc(0, my + 9, 9, Math.PI * 1.2, Math.PI * 1.8);
      ctx.stroke();
      break;
    case 'small_o':
      ellipse(ctx, 0, my, 3.5, 3);
      ctx.fill();
      break;
    case 'tall_o':
      ellipse(ctx, 0, my + 1, 5, 7);
      ctx.fill();
      break;
    case 'slant':
      ctx.moveTo(-8, my + 2);
      ctx.lineTo(8, my - 2);
      ctx.stroke();
      break;
    default:
      ctx.arc(0, my - 5, 7, Math.PI * 0.2, Math.PI * 0.8);
      ctx.stroke();
  }
}

export function paintJelly(ctx, scene, text = 1) {
  // A soft floor shadow that stays on the floor.
  ctx.fillStyle = 'rgba(70, 50, 120, 0.16)';
  ellipse(ctx, scene.x, scene.ground + 2, scene.rx * 0.85 * Math.min(1.3, Math.abs(scene.sx)), 7);
  ctx.fill();

  ctx.save();
  ctx.translate(scene.x, scene.ground - scene.lift);
  ctx.scale(scene.sx, scene.sy);
  const cy = -scene.ry;
  const body = ctx.createRadialGradient(-24, cy - 26, 6, 0, cy, scene.rx * 1.15);
  body.addColorStop(0, '#a99bff');
  body.addColorStop(1, '#6c5ce7');
  ctx.fillStyle = body;
  ellipse(ctx, 0, cy, scene.rx, scene.ry);
  ctx.fill();
  ctx.fillStyle = 'rgba(255, 255, 255, 0.28)';
  ellipse(ctx, -28, cy - 34, 19, 10, -0.5);
  ctx.fill();
  if (scene.face) paintFace(ctx, scene.face, cy + 4);
  ctx.restore();

  drawDots(ctx, scene.dots, 170, 84, '#8f86d8', text);
  drawGlyphs(ctx, scene.glyphs, text);
}

export class JellyPet extends CanvasPet {
  constructor(options = {}) {
    super('jelly', jellyScene, paintJelly, options);
  }
}
