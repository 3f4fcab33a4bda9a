// How the model renderer paces itself: the steps after a planned sleep and how far a pose moved.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MAX_STEP, catchUpSteps } from '../src/pet/renderers/frame_pacing.js';
import { dogFace, dogParts, poseShift, rootPose } from '../src/pet/renderers/dog_pose.js';
import { createPet, setEmotion } from '../src/pet/renderers/pet_motion.js';
import { DogFaces } from '../src/pet/renderers/procedural_dog.js';

const sum = (steps) => steps.reduce((a, b) => a + b, 0);

describe('steps after a sleep', () => {
  test('cover the planned wait in steps no longer than the cap, and a stall adds at most one cap', () => {
    const cases = [
      // previous ms, now ms, planned s, seconds covered
      [null, 500, 0.5, 0],
      [1000, 1000, 0.5, 0],
      [1000, 900, 0.5, 0],
      [0, 33, 1 / 30, 0.033],
      [0, 500, 0.5, 0.5],
      [0, 1000, 1, 1],
      [0, 60000, 0.25, 0.25 + MAX_STEP],
    ];
    for (const [previous, now, planned, covered] of cases) {
      const steps = catchUpSteps(previous, now, planned);
      assert.ok(Math.abs(sum(steps) - covered) < 1e-9, `${previous} → ${now}: ${sum(steps)}`);
      assert.ok(steps.every((s) => s > 0 && s <= MAX_STEP + 1e-12));
    }
  });
});

describe('how far a pose moved', () => {
  const dog = (state) => ({ shape: 'dog', root: rootPose(state, 'dog'), parts: dogParts(state), bones: null });

  test('the same pose has not moved; another shape or no earlier pose always has', () => {
    const pet = createPet('dog');
    assert.equal(poseShift(dog(pet), dog(pet)), 0);
    assert.equal(poseShift(null, dog(pet)), Infinity);
    assert.equal(poseShift({ ...dog(pet), shape: 'rigid' }, dog(pet)), Infinity);
  });

  test('the wag of a tail behind a dog that faces the viewer moves nothing; turned, it does', () => {
    const happy = setEmotion(createPet('dog'), 'happy');
    const a = dog({ ...happy, tailPhase: 0 });
    const b = dog({ ...happy, tailPhase: Math.PI / 2 });
    assert.equal(poseShift(a, b), 0);
    const turned = (p) => ({ ...p, root: { ...p.root, rotation: [0, 1, 0] } });
    assert.ok(poseShift(turned(a), turned(b)) > 0.2);
  });

  test('breathing moves the top of the head by a few hundredths of a unit', () => {
    const pet = createPet('dog');
    const shift = poseShift(dog({ ...pet, t: 0 }), dog({ ...pet, t: Math.PI / 4 }));
    assert.ok(shift > 0.02 && shift < 0.06, String(shift));
  });

  test('a blink changes an open-eyed face only', () => {
    const blinking = (emotion) => ({ ...setEmotion(createPet('dog'), emotion), blink: 0.11 });
    assert.notDeepEqual(dogFace(blinking('idle')), dogFace(setEmotion(createPet('dog'), 'idle')));
    assert.deepEqual(dogFace(blinking('happy')), dogFace(setEmotion(createPet('dog'), 'happy')));
  });

  test('a blink shows the same few faces whatever frames it is drawn on', () => {
    const idle = setEmotion(createPet('dog'), 'idle');
    const heights = new Set();
    for (let ms = 0; ms <= 220; ms += 1) heights.add(dogFace({ ...idle, blink: ms / 1000 }).eyeHeight);
    assert.deepEqual([...heights].sort((a, b) => a - b), [2, 7, 14, 21]);
  });
});

describe('the dog\'s faces', () => {
  // A canvas that records what is painted on it.
  const doc = {
    painted: 0,
    createElement() {
      const canvas = { width: 0, height: 0 };
      canvas.getContext = () => new Proxy({}, { get: (_, name) => (name === 'clearRect' ? () => (doc.painted += 1) : () => {}), set: () => true });
      return canvas;
    },
  };
  const face = (blink) => dogFace({ ...setEmotion(createPet('dog'), 'idle'), blink });

  test('each face is painted once while kept, and the one least recently shown goes first', () => {
    const faces = new DogFaces(doc, 2);
    const [open, closing, shut] = [face(-1), face(0.03), face(0.11)];
    const first = faces.texture(open);
    assert.equal(faces.texture(open), first);
    const second = faces.texture(closing);
    assert.notEqual(second, first);
    assert.equal(doc.painted, 2);
    let disposed = 0;
    second.addEventListener('dispose', () => (disposed += 1));
    faces.texture(open);
    faces.texture(shut);
    assert.equal(disposed, 1, 'the closing face was shown least recently');
    assert.equal(faces.texture(open), first);
    assert.notEqual(faces.texture(closing), second);
    assert.equal(doc.painted, 4);
    faces.dispose();
    assert.equal(faces.kept.size, 0);
  });
});

describe('a canvas pet that draws seldom', () => {
  test('still lives at its own pace: four draws a second step a whole second', async () => {
    const { CanvasPet } = await import('../src/pet/renderers/canvas_pet.js');
    let now = 0;
    const pet = new CanvasPet('jelly', () => ({}), () => {}, { clock: { now: () => now }, random: () => 0.5 });
    const start = pet.state.t;
    pet.advance(0);
    for (let i = 0; i < 4; i += 1) {
      pet.pacer.plan(0.25);
      now += 250;
      pet.advance(0.05);
    }
    assert.ok(Math.abs(pet.state.t - start - 1) < 1e-9, String(pet.state.t - start));
  });
});
