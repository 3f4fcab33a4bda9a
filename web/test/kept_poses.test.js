// The resting dog's kept pictures: which kept pose stands in for a pose, how many a rest needs,
// and which goes when the shelf is full.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dogParts, poseShift, rootPose } from '../src/pet/renderers/dog_pose.js';
import { KEPT_TOLERANCE, KeptPoses } from '../src/pet/renderers/kept_poses.js';
import { createPet, isLively, setEmotion, stepPet } from '../src/pet/renderers/pet_motion.js';

// Backing pixels a scene unit of the dog's 140-pixel picture (model_pet.js's camera).
const PIXELS_PER_UNIT = 43;
const dog = (state) => ({ shape: 'dog', root: rootPose(state, 'dog'), parts: dogParts(state), bones: null });

// A seeded random, so that blinks and antics come the same way every run.
function seeded(seed) {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
}

test('a resting dog soon goes on from kept pictures alone, each within the tolerance of the pose it stands for', () => {
  for (const emotion of ['idle', 'sleepy', 'happy']) {
    const random = seeded(7);
    let state = setEmotion(createPet('dog', random), emotion);
    const kept = new KeptPoses();
    const misses = [];
    // Five minutes in steps of a quarter second, as the resting dog draws.
    for (let i = 0; i < 1200; i++) {
      for (let k = 0; k < 5; k++) state = stepPet(state, 0.05, random);
      // A blink is drawn over a kept body.
      if (isLively({ ...state, blink: -1 })) continue;
      const pose = dog(state);
      const picture = kept.find(pose, PIXELS_PER_UNIT);
      if (picture) {
        assert.ok(poseShift(picture.pose, pose) * PIXELS_PER_UNIT <= KEPT_TOLERANCE, `${emotion} at ${state.t}`);
      } else {
        misses.push(state.t);
        kept.keep(pose, { pose });
      }
    }
    assert.ok(kept.size <= 40, `${emotion}: ${kept.size} pictures kept`);
    const late = misses.filter((t) => t > 120);
    assert.ok(late.length <= 2, `${emotion}: renders after two minutes at ${late}`);
  }
});

test('a kept picture stands only for near poses of the same shape', () => {
  const pet = createPet('dog');
  const pose = dog(pet);
  const kept = new KeptPoses();
  kept.keep(pose, 'picture');
  const moved = (dy) => ({ ...pose, root: { ...pose.root, y: pose.root.y + dy } });
  const cases = [
    [pose, 'picture'],
    [moved(0.4 / PIXELS_PER_UNIT), 'picture'],
    [moved(0.9 / PIXELS_PER_UNIT), null],
    [{ ...pose, shape: 'bones' }, null],
  ];
  for (const [asked, expected] of cases) assert.equal(kept.find(asked, PIXELS_PER_UNIT), expected, `${asked.shape} ${asked.root.y}`);
});

test('a full shelf lets go of the picture used longest ago, and clear lets go of all', () => {
  const kept = new KeptPoses({ limit: 3 });
  const at = (y) => ({ ...dog(createPet('dog')), root: { scale: [1, 1, 1], y, rotation: [0, 0, 0] } });
  for (const y of [0, 1, 2]) assert.equal(kept.keep(at(y), `p${y}`), null);
  assert.equal(kept.find(at(0), PIXELS_PER_UNIT), 'p0');
  assert.equal(kept.keep(at(3), 'p3'), 'p1');
  assert.equal(kept.find(at(1), PIXELS_PER_UNIT), null);
  assert.deepEqual(kept.clear().sort(), ['p0', 'p2', 'p3']);
  assert.equal(kept.size, 0);
});
