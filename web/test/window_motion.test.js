import assert from 'node:assert/strict';
import { test } from 'node:test';
import { glidePoint, physicalSpeed, slideStep } from '../src/pet/window_motion.js';

test('a slide step moves toward the target and clamps on arrival', () => {
  const cases = [
    { x: 0, target: 100, speed: 356, dt: 0.033, want: { x: 11.748, arrived: false } },
    { x: 95, target: 100, speed: 356, dt: 0.033, want: { x: 100, arrived: true } },
    { x: 100, target: 0, speed: 300, dt: 0.1, want: { x: 70, arrived: false } },
    { x: 5, target: 0, speed: 300, dt: 0.1, want: { x: 0, arrived: true } },
    { x: 40, target: 40, speed: 300, dt: 0.1, want: { x: 40, arrived: true } },
  ];
  for (const { x, target, speed, dt, want } of cases) {
    const got = slideStep(x, target, speed, dt);
    assert.equal(got.arrived, want.arrived, `${x}→${target}`);
    assert.ok(Math.abs(got.x - want.x) < 1e-9, `${x}→${target}: ${got.x}`);
  }
});

test('a glide eases in and out and ends exactly on the target', () => {
  const from = { x: 0, y: 100 };
  const to = { x: 200, y: 0 };
  assert.deepEqual(glidePoint(from, to, 0), from);
  assert.deepEqual(glidePoint(from, to, 0.5), { x: 100, y: 50 });
  assert.ok(glidePoint(from, to, 0.1).x < 20, 'slow start');
  assert.deepEqual(glidePoint(from, to, 1.7), to);
});

test('clip speeds scale with the render host and the monitor', () => {
  assert.equal(physicalSpeed(310, 620, 1), 310);
  assert.equal(physicalSpeed(310, 310, 2), 310);
});
