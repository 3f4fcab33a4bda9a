import assert from 'node:assert/strict';
import { test } from 'node:test';

import { displayFromConfig } from '../src/pet/display.js';
import { greetingFor, namedLine } from '../src/pet/greeting.js';
import { ellipsize, interjection } from '../src/pet/text.js';

test('ellipsize folds white space, cuts to n units and never splits a surrogate pair', () => {
  const cases = [
    ['  a \n\t b  ', 10, 'a b'],
    ['abcdef', 6, 'abcdef'],
    ['abcdefg', 6, 'abcde…'],
    ['', 5, ''],
    [undefined, 5, ''],
    // "😀" is two units: a cut between them drops the lone half.
    ['ab😀cd', 4, 'ab…'],
    ['a😀cd', 4, 'a😀…'],
    ['😀😀😀', 4, '😀…'],
  ];
  for (const [text, n, expected] of cases) assert.equal(ellipsize(text, n), expected, `${text} ${n}`);
  assert.equal(ellipsize('🐿️'.repeat(40), 72).endsWith('…'), true);
  assert.doesNotMatch(ellipsize('x😀'.repeat(40), 72), /[\ud800-\udbff](?![\udc00-\udfff])/);
});

test('interjection sums the first code unit of each character, "Bibo" when empty', () => {
  // B i b o = 66 + 105 + 98 + 111 = 380; 380 % 6 = 2.
  assert.equal(interjection('Bibo'), '呼噜噜');
  assert.equal(interjection(''), '呼噜噜');
  // A character outside the BMP counts once, by its high surrogate: 0xd83d % 6 = 1. Summing both
  // units of "😁" (0xd83d + 0xde01) would give 2.
  assert.equal(interjection('😁'), '诶嘿');
  assert.equal(interjection('ab'), '咕叽咕叽'); // 195 % 6 = 3
});

test('the greeting picks the first line that fits', () => {
  const cases = [
    [{ named: false, dozing: true }, '我们第一次见面呀～', true],
    [{ named: true, dozing: true, bond: 500 }, '唔…你回来啦…', false],
    [{ named: true, bond: 120, streak: 9, name: 'Bibo' }, '呼噜噜，你可算来啦！我等你半天咯～', false],
    [{ named: true, bond: 119.5, streak: 3 }, '又见面啦～老规矩，今天也一起呀！', false],
    [{ named: true, bond: 0, streak: 2 }, '嗨～我在这儿！', false],
  ];
  for (const [view, line, naming] of cases) {
    const greeting = greetingFor(view);
    assert.equal(greeting.line, line);
    assert.equal(greeting.openNaming, naming);
    assert.equal(greeting.ms, 2600);
  }
  assert.equal(namedLine({ name: '' }), '我叫「Bibo」啦！以后要一直在一起哦～');
  assert.equal(namedLine({ name: '小苔' }), '我叫「小苔」啦！以后要一直在一起哦～');
});

test('display preferences clamp scale and opacity and size the window', () => {
  const cases = [
    [{ scale: 1.8, opacity: 0.2 }, 1.8, 0.3, 648, 450],
    [{ scale: 2.5, opacity: 3 }, 1.8, 1, 648, 450],
    [{ scale: 0.2, opacity: 0.5 }, 0.6, 0.5, 216, 150],
    [{ scale: 0, opacity: 0 }, 1, 1, 360, 250],
    [{}, 1, 1, 360, 250],
    [null, 1, 1, 360, 250],
  ];
  for (const [config, scale, opacity, width, height] of cases)
    assert.deepEqual(
      (({ scale, opacity, width, height }) => ({ scale, opacity, width, height }))(displayFromConfig(config)),
      { scale, opacity, width, height },
      JSON.stringify(config),
    );
  assert.equal(displayFromConfig({ always_on_top: true }).alwaysOnTop, true);
});
