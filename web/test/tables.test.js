import assert from 'node:assert/strict';
import { test } from 'node:test';

import { foodTable, outfitEmoji, outfitTable, stageTable, talentLevel, talentName, talentTable } from '../src/shared/tables.js';

test('the tables hold their rows in order', () => {
  assert.deepEqual(talentTable.map((row) => [row.id, row.level]), [
    ['wave', 1], ['spin', 1], ['walk', 1], ['celebrate', 2], ['alert', 3], ['scratch', 4], ['thinking', 5], ['cheek', 6], ['peek', 8], ['yawn', 10],
  ]);
  assert.deepEqual(foodTable.map((row) => row.emoji + row.name), ['🌰松果', '🥜花生', '🫐浆果', '🍰小蛋糕']);
  assert.deepEqual(outfitTable.map((row) => row.price), [25, 30, 35, 40, 60, 90]);
  assert.deepEqual(stageTable.map((row) => row.level), [6, 16, 31, 51]);
});

test('look-ups of ids outside the tables fall back to unlocked, the id itself and no emoji', () => {
  assert.equal(talentLevel('cheek'), 6);
  assert.equal(talentName('cheek'), '鼓腮');
  assert.equal(talentLevel('moonwalk'), 1);
  assert.equal(talentName('moonwalk'), 'moonwalk');
  assert.equal(outfitEmoji('crown'), '👑');
  assert.equal(outfitEmoji(''), '');
  assert.equal(outfitEmoji('cape'), '');
});

test('level 6 unlocks a talent and reaches a stage at once', () => {
  assert.deepEqual(talentTable.filter((row) => row.level === 6).map((row) => row.id), ['cheek']);
  assert.equal(stageTable[0].name, '熟络');
});
