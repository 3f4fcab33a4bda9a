import assert from 'node:assert/strict';
import { test } from 'node:test';

import { seamFrom } from '../src/pet/test_seam.js';

test('the test seam shifts the clock and repeats its draws; a bad setting changes nothing', () => {
  const seam = seamFrom({ idleOffsetMs: 600000, random: [0.1, 0.2] }, { now: () => 5 });
  assert.equal(seam.clock.now(), 600005);
  assert.deepEqual([1, 2, 3, 4, 5].map(() => seam.random()), [0.1, 0.2, 0.1, 0.2, 0.1]);
  for (const setting of [null, 'x', [], { idleOffsetMs: 'soon', random: [] }, { random: [0.5, 1] }, { random: [NaN] }]) {
    assert.deepEqual(seamFrom(setting, { now: () => 0 }), {}, JSON.stringify(setting));
  }
});
