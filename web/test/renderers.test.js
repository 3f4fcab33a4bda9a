// The renderers' decide layer: frame pacing, the shared pet motion, the canvas pets' scenes and
// the model renderer's poses.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AMBIENT_INTERVAL, DRAW_INTERVAL, DRIFT_INTERVAL, MAX_STEP, hurry, isDue, nextDue, sleepFor, stepLength } from '../src/pet/renderers/frame_pacing.js';
import {
  act,
  createPet,
  isHungry,
  drawInterval,
  isLively,
  poseInterval,
  reflex,
  setEmotion,
  setVitals,
  stepPet,
  waveEnvelope,
} from '../src/pet/renderers/pet_motion.js';
import { backingSide, fitSquare, jellyScene, penguinScene, PICTURE } from '../src/pet/renderers/canvas_scenes.js';
import { bonePose, dogFace, dogParts, rootPose } from '../src/pet/renderers/dog_pose.js';
import { JellyPet } from '../src/pet/renderers/jelly_pet.js';
import { PenguinPet } from '../src/pet/renderers/penguin_pet.js';
import { ModelPet } from '../src/pet/renderers/model_pet.js';
import { FrameLoop } from '../src/pet/renderers/pet_renderer.js';

const fixed = (value) => () => value;
const texts = (state) => state.glyphs.map((g) => g.text);

// Steps a pet for `seconds` at `hz` steps a second.
function run(state, seconds, { hz = 60, random = fixed(0.5) } = {}) {
  let s = state;
  const steps = Math.round(seconds * hz);
  for (let i = 0; i < steps; i++) s = stepPet(s, 1 / hz, random);
  return s;
}

describe('frame pacing', () => {
  test('a step is the time since the previous frame, none for the first, at most 0.05 s', () => {
    const cases = [
      [null, 1000, 0],
      [1000, 1016, 0.016],
      [1000, 1000, 0],
      [1000, 990, 0],
      [1000, 6000, MAX_STEP],
    ];
    for (const [previous, now, expected] of cases) assert.ok(Math.abs(stepLength(previous, now) - expected) < 1e-9, `${previous} → ${now}`);
  });

  // Runs the loop's decisions against a display: frames every 1000/hz ms (with jitter), and the
  // loop's timer asking for the first frame after it wakes. `immediate`: frames come as soon as
  // asked (a display without vsync).
  // Counting from time 0 to 10 s takes in one draw more than 30 a second at the edges.
  function simulate({ hz, seconds = 10, jitter = 0.8, immediate = false, interval = DRAW_INTERVAL }) {
    const period = 1000 / hz;
    let due = null;
    let now = 0;
    let draws = 0;
    let frames = 0;
    while (now < seconds * 1000) {
      frames++;
      const at = now + (frames % 2 ? jitter : -jitter);
      if (isDue(due, at)) {
        draws++;
        due = nextDue(due, at, interval);
      }
      const wake = now + sleepFor(due, at);
      now = immediate ? wake + 0.5 : (Math.floor(wake / period + 1e-9) + 1) * period;
    }
    return { draws: draws / seconds, frames: frames / seconds };
  }

  test('no display rate gets more than 30 draws a second, slow ones draw every frame', () => {
    for (const [hz, low, high] of [
      [144, 28, 30.1],
      [120, 29, 30.1],
      [75, 24, 30.1],
      [60, 29, 30.1],
      [30, 29, 30.1],
      [20, 20, 20],
    ]) {
      const { draws } = simulate({ hz });
      assert.ok(draws >= low && draws <= high, `${hz} Hz: ${draws} draws a second`);
    }
    assert.ok(simulate({ hz: 60, immediate: true }).draws <= 30.1);
    assert.equal(DRAW_INTERVAL, 1 / 30);
  });

  test('between draws the loop sleeps instead of taking every display frame', () => {
    const at60 = simulate({ hz: 60 });
    assert.ok(at60.frames <= 31, `${at60.frames} frames a second at 60 Hz`);
    const at144 = simulate({ hz: 144 });
    assert.ok(at144.frames <= 50, `${at144.frames} frames a second at 144 Hz`);
    // After a stall the loop starts afresh instead of drawing to catch up.
    const late = nextDue(nextDue(null, 0), 5000);
    assert.ok(Math.abs(late - (5000 + 1000 / 30)) < 1e-9);
    assert.equal(isDue(late, 5001), false);
  });

  test('a pet that only breathes draws 4 times a second, and an event hurries the next draw', () => {
    const idle = simulate({ hz: 60, interval: AMBIENT_INTERVAL });
    assert.ok(idle.draws <= 4.1 && idle.draws >= 3.9, `${idle.draws} draws a second`);
    assert.ok(idle.frames <= 4.2, `${idle.frames} frames a second`);
    const lastRun = 1000;
    const due = nextDue(null, lastRun, AMBIENT_INTERVAL);
    assert.ok(Math.abs(hurry(due, lastRun) - (lastRun + 1000 / 30)) < 1e-9);
    assert.equal(hurry(lastRun + 10, lastRun), lastRun + 10, 'never later than it was');
    assert.equal(hurry(null, null), null);
  });
});

describe('the frame loop', () => {
  // A window whose timers and display frames (60 Hz) run on a fake clock, counting the frames asked for.
  function fakeWindow() {
    const clock = { ms: 0, now: () => clock.ms };
    const pending = [];
    let id = 0;
    const add = (at, fn, frame) => {
      pending.push({ id: ++id, at, fn, frame });
      return id;
    };
    const drop = (handle) => {
      const i = pending.findIndex((p) => p.id === handle);
      if (i >= 0) pending.splice(i, 1);
    };
    const win = {
      frames: 0,
      setTimeout: (fn, ms) => add(clock.ms + ms, fn, false),
      clearTimeout: drop,
      requestAnimationFrame: (fn) => {
        win.frames += 1;
        return add(Math.ceil((clock.ms + 0.001) / (1000 / 60)) * (1000 / 60), fn, true);
      },
      cancelAnimationFrame: drop,
    };
    const runUntil = (end) => {
      for (;;) {
        pending.sort((a, b) => a.at - b.at);
        const next = pending[0];
        if (!next || next.at > end) break;
        pending.shift();
        clock.ms = Math.max(clock.ms, next.at);
        next.fn(clock.ms);
      }
      clock.ms = end;
    };
    return { clock, win, runUntil };
  }

  test('a draw that would show nothing is skipped, and the pet still lives through it', () => {
    const cases = [
      // seconds between draws, every how many draws one shows something (0: none but the first)
      [0.25, 0],
      [0.25, 4],
      [1 / 30, 0],
      [1 / 30, 3],
    ];
    for (const [interval, every] of cases) {
      const { clock, win, runUntil } = fakeWindow();
      let steps = 0;
      let asked = 0;
      const drawn = [];
      const loop = new FrameLoop({
        update: (dt) => {
          if (dt > 0) steps += 1;
        },
        draw: (force) => drawn.push(force),
        interval: () => interval,
        quiet: () => {
          asked += 1;
          return every === 0 || asked % every !== 0;
        },
        clock,
        win,
        doc: null,
      });
      loop.start();
      runUntil(10000);
      loop.stop();
      const label = `every ${interval} s, showing one in ${every}`;
      // The first draw after a start is always shown.
      assert.equal(drawn[0], true, label);
      assert.equal(drawn.length, 1 + (every ? Math.floor(asked / every) : 0), label);
      assert.equal(win.frames, 1, `${label}: only the first draw waits for a display frame`);
      // One step at every planned draw, shown or not.
      const planned = 10 / interval;
      assert.ok(steps >= planned - 2 && steps <= planned + 2, `${label}: ${steps} steps`);
    }
  });

  test('without a quiet test the loop draws on its timer, asking for a display frame only after a start', () => {
    const { clock, win, runUntil } = fakeWindow();
    const doc = {
      visibilityState: 'visible',
      listeners: [],
      addEventListener: (name, fn) => doc.listeners.push(fn),
      removeEventListener: () => {},
    };
    const draws = [];
    const loop = new FrameLoop({ update: () => {}, draw: (force) => draws.push([clock.ms, force]), interval: () => 0.25, clock, win, doc });
    loop.start();
    runUntil(10000);
    assert.ok(draws.length >= 39 && draws.length <= 41, `${draws.length} draws`);
    assert.equal(win.frames, 1);
    // On the grid of its interval, each at most EARLY_MS before it falls due.
    for (let i = 2; i < draws.length; i++) {
      const gap = draws[i][0] - draws[i - 1][0];
      assert.ok(gap >= 240 && gap <= 260, `draw ${i} came ${gap} ms after the one before`);
    }
    // Hidden, nothing runs; shown again, the first draw waits for a display frame and is forced.
    doc.visibilityState = 'hidden';
    for (const fn of doc.listeners) fn();
    const hiddenAt = draws.length;
    runUntil(20000);
    assert.equal(draws.length, hiddenAt);
    doc.visibilityState = 'visible';
    for (const fn of doc.listeners) fn();
    runUntil(21000);
    loop.stop();
    assert.equal(win.frames, 2);
    assert.deepEqual(draws[hiddenAt].slice(1), [true]);
    assert.ok(draws.length >= hiddenAt + 4, `${draws.length - hiddenAt} draws in the second after showing`);
  });
});

describe('the square picture in the render host', () => {
  test('the picture is as large as the shorter side and centred', () => {
    assert.deepEqual(fitSquare(360, 140), { side: 140, left: 110, top: 0 });
    assert.deepEqual(fitSquare(100, 300), { side: 100, left: 0, top: 100 });
    // A host that is not laid out yet counts as the usual 360 × 140.
    assert.deepEqual(fitSquare(0, 0), { side: 140, left: 110, top: 0 });
  });

  test('the backing store follows the device pixel ratio up to 2', () => {
    assert.deepEqual(
      [undefined, 1, 1.5, 2, 3].map((r) => backingSide(140, r)),
      [140, 140, 210, 280, 280],
    );
  });

  test('the canvas pets are drawn with one scale both ways, so they keep their proportions', () => {
    const fit = fitSquare(360, 140);
    const k = fit.side / PICTURE;
    for (const [scene, rx, ry] of [
      [jellyScene(createPet('jelly', fixed(0.5))), 72, 67.7],
      [penguinScene(createPet('penguin', fixed(0.5))), 66, 74],
    ]) {
      assert.equal(scene.sx, 1);
      assert.equal(scene.sy, 1);
      assert.equal(scene.sx, scene.sy);
      const width = 2 * scene.rx * scene.sx * k;
      const height = 2 * scene.ry * scene.sy * k;
      assert.ok(Math.abs(width / height - rx / ry) < 1e-9);
      assert.ok(fit.left + scene.x * k === 180, 'centre line in the middle of the host');
    }
  });
});

describe('pet motion', () => {
  test('an emotion glyph comes only with a change of emotion', () => {
    for (const kind of ['jelly', 'penguin', 'dog']) {
      let s = createPet(kind, fixed(0.5));
      s = setEmotion(s, 'excited', 0.8);
      s = setEmotion(s, 'excited', 0.3);
      assert.deepEqual(texts(s), ['★'], kind);
      assert.equal(s.intensity, 0.3);
      s = setEmotion(s, 'alert', 2);
      assert.deepEqual(texts(s), ['★', '!']);
      assert.equal(s.intensity, 1);
      assert.equal(setEmotion(s, 'grumpy'), s, 'not an emotion: ignored');
    }
    const alert = (kind) => setEmotion(createPet(kind), 'alert').glyphs[0];
    assert.deepEqual(
      ['jelly', 'penguin', 'dog'].map((k) => [alert(k).color, alert(k).size, alert(k).y]),
      [
        ['#ff7043', 18, 68],
        ['#e8814a', 18, 66],
        ['#e8814a', 18, 46],
      ],
    );
  });

  test('a long frame moves the pet by at most 0.05 s', () => {
    const s = stepPet(createPet('jelly'), stepLength(0, 5000), fixed(0.5));
    assert.equal(s.t, 0.05);
  });

  test('glyphs rise, fade and are dropped after 1.4 s', () => {
    let s = reflex(createPet('jelly', fixed(0.5)), 'poke', fixed(0.5));
    const [g] = s.glyphs;
    assert.deepEqual([g.text, g.color, g.size, g.x, g.y, g.vy, g.life], ['?', '#9aa0ff', 14, 120, 68, 27, 1.4]);
    s = stepPet(s, 0.5, fixed(0.9));
    assert.ok(Math.abs(s.glyphs[0].y - (68 - 27 * 0.5)) < 1e-9);
    assert.ok(Math.abs(s.glyphs[0].life - 0.9) < 1e-9);
    s = run(s, 1, { hz: 20 });
    assert.deepEqual(s.glyphs, []);
  });

  test('reflexes: squash, glyphs, a drag stretch, a turn', () => {
    const table = [
      ['jelly', 'poke', ['?'], { squash: 0.32 }],
      ['penguin', 'poke', ['?'], { squash: 0.3 }],
      ['dog', 'poke', ['?'], { squash: 0.28, earVelocity: 6 }],
      ['jelly', 'pat', ['♥', '♥', '♥'], {}],
      ['dog', 'pat', ['♥', '♥', '♥'], { earVelocity: 3 }],
      ['penguin', 'drag_start', [], { drag: 1.4 }],
      ['dog', 'drag_start', [], { drag: 1.4, earVelocity: 8 }],
      ['jelly', 'double_click', ['✦'], { spin: 0 }],
      ['dog', 'double_click', ['✦'], { spin: 0, earVelocity: 10 }],
    ];
    for (const [kind, kindOfReflex, glyphs, fields] of table) {
      const s = reflex(createPet(kind), kindOfReflex, fixed(0.5));
      assert.deepEqual(texts(s), glyphs, `${kind} ${kindOfReflex}`);
      for (const [k, v] of Object.entries(fields)) assert.equal(s[k], v, `${kind} ${kindOfReflex} ${k}`);
    }
    assert.deepEqual(reflex(createPet('jelly'), 'pat').glyphs.map((g) => g.size), [12, 15, 18]);
    // The drag stretch lasts 1.4 s and each drag start restarts it.
    let s = reflex(createPet('jelly'), 'drag_start');
    s = run(s, 1);
    s = reflex(s, 'drag_start');
    s = run(s, 1.3);
    assert.ok(s.drag > 0);
    assert.equal(run(s, 0.2).drag, 0);
    // A turn takes 0.55 s on the canvas pets and 0.6 s on the dog.
    assert.equal(run(reflex(createPet('jelly'), 'double_click'), 0.56).spin, -1);
    assert.ok(run(reflex(createPet('dog'), 'double_click'), 0.56).spin > 0);
  });

  test('blinks come 2 to 5 s after creation, then 2 to 6 s apart, and last 0.22 s', () => {
    const first = createPet('jelly', fixed(1));
    assert.equal(first.untilBlink, 5);
    let s = createPet('jelly', fixed(0));
    s = run(s, 1.99, { random: fixed(0) });
    assert.equal(s.blink, -1);
    s = run(s, 0.05, { random: fixed(1) });
    assert.ok(s.blink >= 0);
    assert.ok(Math.abs(s.untilBlink - 6) < 0.05);
    s = run(s, 0.25, { random: fixed(1) });
    assert.equal(s.blink, -1);
  });

  test('a sleepy pet sends a Z at once and then every 1.6 s', () => {
    let s = setEmotion(createPet('penguin', fixed(0.9)), 'sleepy');
    const times = [];
    for (let i = 0; i < 400; i++) {
      s = stepPet(s, 0.01, fixed(0.5));
      if (s.glyphs.some((g) => g.life === g.maxLife)) times.push(Math.round(s.t * 100) / 100);
    }
    assert.deepEqual(times, [0.01, 1.61, 3.21]);
    assert.equal(s.glyphs[0].color, '#a9b8dd');
    assert.equal(stepPet(setEmotion(createPet('jelly'), 'sleepy'), 0.01).glyphs[0].color, '#b0bde8');
  });

  test('hunger: low energy while idle, sleepy or sad; never for the jelly', () => {
    const table = [
      ['penguin', 'happy', 0.2, false],
      ['penguin', 'sad', 0.2, true],
      ['penguin', 'idle', 0.2, true],
      ['penguin', 'sleepy', 0.24, true],
      ['penguin', 'idle', 0.25, false],
      ['dog', 'excited', 0.1, false],
      ['dog', 'sleepy', 0.1, true],
      ['jelly', 'idle', 0.1, false],
    ];
    for (const [kind, emotion, energy, hungry] of table) {
      const s = setVitals(setEmotion(createPet(kind), emotion), 0.5, energy);
      assert.equal(isHungry(s), hungry, `${kind} ${emotion} ${energy}`);
    }
  });

  test('a hungry pet growls after 2 s, then every 4 to 7 s, and starts no idle antic', () => {
    // random 0 would start a faceplant at every idle check.
    let s = setVitals(createPet('penguin', fixed(0)), 0.5, 0.1);
    s = run(s, 1.95, { random: fixed(0) });
    assert.deepEqual(texts(s), []);
    s = run(s, 0.1, { random: fixed(0) });
    assert.deepEqual(texts(s), ['咕～']);
    assert.ok(Math.abs(s.growl - 4) < 0.1);
    s = run(s, 10, { random: fixed(0) });
    assert.equal(s.antic, null);
    const dog = run(setVitals(createPet('dog', fixed(0)), 0.5, 0.1), 2.01, { hz: 100, random: fixed(0) });
    assert.deepEqual(dog.glyphs.map((g) => [g.text, g.x, g.vy, g.color, g.size]), [['咕～', 100, 18, '#e8814a', 12]]);
  });

  test('idle antics are drawn once a second of quiet idling', () => {
    // The first blink is due after 4.7 s, so the draw at 1 s takes the only random numbers.
    const start = (...draws) => {
      let i = 0;
      return run(createPet('penguin', fixed(0.9)), 1.02, { random: () => draws[i++] }).antic?.name ?? null;
    };
    assert.equal(start(0.004), 'faceplant');
    assert.equal(start(0.01, 0.54), 'scratch_belly');
    assert.equal(start(0.01, 0.55), 'pat_head');
    assert.equal(start(0.03), 'fart');
    assert.equal(start(0.5), null);
    // Not while squashed, dragged, turning, waving or in another mood.
    for (const busy of [
      (s) => reflex(s, 'drag_start'),
      (s) => act(s, 'wave').state,
      (s) => setEmotion(s, 'happy'),
    ]) {
      const s = run(busy(createPet('penguin', fixed(0))), 1.1, { random: fixed(0) });
      assert.equal(s.antic, null);
    }
    assert.equal(run(createPet('jelly', fixed(0)), 3, { random: fixed(0) }).antic, null);
  });

  test('the faceplant and the fart send their glyphs on time and end past their length', () => {
    let s = { ...createPet('penguin'), antic: { name: 'faceplant', elapsed: 0 } };
    s = run(s, 0.37, { hz: 100 });
    assert.deepEqual(texts(s), []);
    s = run(s, 0.02, { hz: 100 });
    assert.deepEqual(s.glyphs.map((g) => [g.text, g.color, g.size]), [
      ['吧唧', '#5a6b96', 13],
      ['!', '#e8814a', 14],
    ]);
    s = run(s, 2.3 - 0.39 + 0.02, { hz: 100 });
    assert.equal(s.antic, null);

    let f = { ...createPet('dog'), antic: { name: 'fart', elapsed: 0 } };
    f = run(f, 0.4, { hz: 100 });
    assert.deepEqual(f.glyphs.map((g) => [g.text, g.size, g.x]), [['○', 11, 160]]);
    f = run(f, 0.25, { hz: 100 });
    assert.deepEqual(f.glyphs.map((g) => g.size), [11, 8]);
  });

  test('a reflex or a wave during an antic ends it at once', () => {
    const planted = { ...createPet('penguin'), antic: { name: 'faceplant', elapsed: 1 } };
    assert.equal(reflex(planted, 'pat').antic, null);
    const waved = act(planted, 'wave');
    assert.equal(waved.handled, true);
    assert.equal(waved.state.antic, null);
    assert.equal(waved.state.wave, 0);
  });

  test('only "wave" is an action, and only for the penguin and the dog', () => {
    assert.deepEqual(
      [
        act(createPet('penguin'), 'wave').handled,
        act(createPet('dog'), 'wave').handled,
        act(createPet('dog'), 'jump').handled,
        act(createPet('jelly'), 'wave').handled,
      ],
      [true, true, false, false],
    );
    // The penguin waves for 1.2 s, the dog for 1.3 s.
    assert.equal(run(act(createPet('penguin'), 'wave').state, 1.22).wave, -1);
    assert.ok(run(act(createPet('dog'), 'wave').state, 1.22).wave > 0);
    assert.deepEqual([0, 0.1, 0.2, 1, 1.175, 1.3].map((w) => Math.round(waveEnvelope(w) * 100) / 100), [0, 0.5, 1, 1, 0.5, 0]);
  });

  test('a pet is lively while anything but breathing and swaying goes on', () => {
    const calm = run(createPet('dog', fixed(0.9)), 1, { random: fixed(0.9) });
    assert.equal(isLively(calm), false);
    const table = [
      reflex(calm, 'poke'),
      act(calm, 'wave').state,
      setEmotion(calm, 'excited'),
      { ...calm, blink: 0 },
      { ...calm, antic: { name: 'fart', elapsed: 0 } },
      run(reflex(calm, 'drag_start'), 0.5),
    ];
    for (const state of table) assert.equal(isLively(state), true);
    assert.equal(isLively(setEmotion(calm, 'thinking')), false);
    assert.equal(isLively(setEmotion(calm, 'happy')), false);
    // The poke's squash and ear kick settle, then the pet calms down again.
    assert.equal(isLively(run(reflex(calm, 'poke'), 4)), false);
  });

  test('how long a draw may wait: smooth when lively, less for drifting Zs and a wagging tail', () => {
    const calm = run(createPet('dog', fixed(0.9)), 1, { random: fixed(0.9) });
    const sleepy = run(setEmotion(calm, 'sleepy'), 0.1);
    const table = [
      [calm, AMBIENT_INTERVAL, AMBIENT_INTERVAL],
      [reflex(calm, 'pat'), DRAW_INTERVAL, DRAW_INTERVAL],
      [sleepy, AMBIENT_INTERVAL, DRIFT_INTERVAL],
      [setEmotion(calm, 'happy'), DRIFT_INTERVAL, DRIFT_INTERVAL],
      [setEmotion({ ...calm, kind: 'penguin' }, 'happy'), AMBIENT_INTERVAL, AMBIENT_INTERVAL],
    ];
    for (const [state, pose, draw] of table) {
      assert.equal(poseInterval(state), pose);
      assert.equal(drawInterval(state), draw);
    }
    assert.deepEqual(sleepy.glyphs.map((g) => [g.text, g.calm]), [['Z', true]]);
  });

  test('the tail wags at the same speed whatever the frame rate', () => {
    const a = run(createPet('dog'), 2, { hz: 60 });
    const b = run(createPet('dog'), 2, { hz: 30 });
    assert.ok(Math.abs(a.tailPhase - b.tailPhase) < 1e-6);
    // 0.096·speed per 1/60 s, speed 1.5 + 4·mood (mood 0.7).
    assert.ok(Math.abs(a.tailPhase - 0.096 * 4.3 * 120) < 1e-6);
  });
});

describe('what the pets show', () => {
  test('the renderers offer the operations their kind has', () => {
    const ops = (pet) => ['mount', 'destroy', 'setEmotion', 'reflex', 'act', 'setVitals'].filter((op) => typeof pet[op] === 'function');
    assert.deepEqual(ops(new JellyPet()), ['mount', 'destroy', 'setEmotion', 'reflex']);
    assert.deepEqual(ops(new PenguinPet()), ['mount', 'destroy', 'setEmotion', 'reflex', 'act', 'setVitals']);
    assert.deepEqual(ops(new ModelPet()), ['mount', 'destroy', 'setEmotion', 'reflex', 'act', 'setVitals']);
    const penguin = new PenguinPet();
    assert.equal(penguin.act('jump'), false);
    assert.equal(penguin.act('wave'), true);
  });

  test('an idle pet changes its picture only a few times a second', () => {
    for (const [kind, scene, most] of [
      ['jelly', jellyScene, 12],
      ['penguin', penguinScene, 24],
    ]) {
      let s = createPet(kind, fixed(0.9));
      const seen = new Set();
      let changes = 0;
      let last = null;
      for (let i = 0; i < 60 * 3; i++) {
        s = stepPet(s, 1 / 60, fixed(0.9));
        const key = JSON.stringify(scene(s));
        seen.add(key);
        if (key !== last) changes++;
        last = key;
      }
      assert.ok(changes / 3 <= most, `${kind}: ${changes / 3} changes a second`);
      assert.ok(changes > 3, `${kind} still breathes`);
    }
  });

  test('jelly faces by emotion', () => {
    const face = (emotion) => jellyScene(setEmotion(createPet('jelly'), emotion)).face;
    const table = {
      idle: ['oval', 'small_smile', 8.5, false, 0],
      happy: ['arc', 'smile', 8.5, false, 0.5],
      excited: ['arc', 'open', 8.5, false, 0.5],
      sad: ['oval', 'frown', 6.5, true, 0],
      sleepy: ['oval', 'small_o', 2.5, false, 0],
      alert: ['oval', 'tall_o', 10.5, false, 0],
      thinking: ['oval', 'slant', 8.5, false, 0],
    };
    for (const [emotion, [eyes, mouth, eyeHeight, brows, cheeks]] of Object.entries(table)) {
      const f = face(emotion);
      assert.deepEqual([f.eyes, f.mouth, f.eyeHeight, f.brows, f.cheeks], [eyes, mouth, eyeHeight, brows, cheeks], emotion);
    }
    assert.deepEqual([face('thinking').shiftX, face('thinking').shiftY], [3, -4]);
    // Shut in a blink, but never thinner than 0.8.
    const blinking = { ...createPet('jelly'), blink: 0.11 };
    assert.equal(jellyScene(blinking).face.eyeHeight, 1);
    assert.equal(jellyScene(blinking).face.highlight, false);
  });

  test('the penguin: hungry hugs its belly, waves, faceplants and turns its beak', () => {
    const hungry = penguinScene(setVitals(createPet('penguin'), 0.5, 0.1));
    assert.ok(Math.abs(hungry.sy - 0.9) < 0.01 && Math.abs(hungry.sx - 1.06) < 0.01);
    assert.equal(hungry.face.beak, 'down');
    assert.ok(hungry.flippers.left.angle < 0 && hungry.flippers.right.angle > 0, 'both flippers in front of the belly');
    const beak = (e) => penguinScene(setEmotion(createPet('penguin'), e)).face.beak;
    assert.deepEqual(['idle', 'excited', 'alert', 'sad', 'happy'].map(beak), ['closed', 'open_wide', 'open', 'down', 'closed']);
    const waving = penguinScene({ ...createPet('penguin'), wave: 0 });
    assert.ok(Math.abs(waving.flippers.right.angle + 2.2) < 0.003);
    const flat = penguinScene({ ...createPet('penguin'), antic: { name: 'faceplant', elapsed: 1 } });
    assert.equal(flat.face.eyes, 'chevron');
    assert.ok(flat.sy < 0.35 && flat.sx > 1.45);
    assert.equal(penguinScene({ ...createPet('penguin'), antic: { name: 'faceplant', elapsed: 1.8 } }).face.eyes, 'oval');
    assert.ok(penguinScene({ ...createPet('penguin'), antic: { name: 'fart', elapsed: 0.5 } }).tilt < 0);
  });

  test('a turned pet shows its back: no face while it faces away', () => {
    const turned = { ...createPet('jelly'), spin: 0.55 / 2 };
    assert.equal(jellyScene(turned).face, null);
    assert.ok(jellyScene(turned).sx < 0);
  });
});

describe('the model renderer poses', () => {
  const dog = (emotion, extra = {}) => ({ ...setEmotion(createPet('dog'), emotion), ...extra });

  test('the procedural dog by emotion: head, ear spread and tail', () => {
    const table = {
      // emotion: [head pitch, head roll, ear spread, tail amplitude]
      idle: [0, 0, 0.28, 0.12 + 0.3 * 0.7],
      happy: [0, 0, 0.28, 0.5],
      excited: [-0.08, 0, 0.55, 0.5],
      sad: [0.16, 0, 0.12, 0.05],
      sleepy: [0.2, 0, 0.12, 0.03],
      alert: [0, 0, 0.55, 0.12 + 0.3 * 0.7],
      thinking: [0, 0.12, 0.28, 0.12 + 0.3 * 0.7],
    };
    for (const [emotion, [pitch, roll, spread, amplitude]] of Object.entries(table)) {
      // Tail phase π/2 puts the wag at its full amplitude; t = 0 keeps the sways at rest.
      const parts = dogParts(dog(emotion, { tailPhase: Math.PI / 2 }));
      const near = (a, b) => Math.abs(a - b) < 0.003;
      assert.ok(near(parts.head[0], pitch) && near(parts.head[2], roll), `${emotion} head ${parts.head}`);
      // The left ear rolls by +spread and the right by −spread: both tuck in towards the middle.
      assert.ok(near(parts.earLeft[2], spread) && near(parts.earRight[2], -spread), `${emotion} ears`);
      assert.ok(near(parts.tail, -0.3 + amplitude), `${emotion} tail ${parts.tail}`);
    }
  });

  test('the dog’s front feet: home, waving, scratching, patting its head, hungry', () => {
    const near = (a, b) => assert.ok(a.every((v, i) => Math.abs(v - b[i]) < 0.003), `${a} vs ${b}`);
    const feet = (state) => dogParts(state).footRight.at;
    near(feet(createPet('dog')), [0.32, -1.06, 0.5]);
    near(feet({ ...createPet('dog'), wave: 0.5 }), [0.62, -0.16, 0.42]);
    near(feet({ ...createPet('dog'), antic: { name: 'scratch_belly', elapsed: 0 } }), [0.2, -0.72, 0.66]);
    near(feet({ ...createPet('dog'), antic: { name: 'pat_head', elapsed: 0 } }), [0.3, 0.2, 0.62]);
    const hungry = dogParts(setVitals(createPet('dog'), 0.5, 0.1));
    near(hungry.footLeft.at, [-0.2, -0.66, 0.6]);
    near(hungry.footRight.at, [0.2, -0.66, 0.6]);
  });

  test('the root: squash, drag, hunger, the faceplant and the turns', () => {
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 0.004);
    assert.ok(near(rootPose(createPet('dog'), 'dog').scale, [1, 1, 1]));
    assert.ok(near(rootPose({ ...createPet('dog'), squash: 0.2 }, 'dog').scale, [1.12, 0.8, 1.06]));
    assert.ok(near(rootPose({ ...createPet('dog'), drag: 1 }, 'dog').scale, [0.94, 1.1, 0.97]));
    assert.ok(near(rootPose(setVitals(createPet('dog'), 0.5, 0.1), 'dog').scale, [1.05, 0.9, 1.025]));
    const flat = rootPose({ ...createPet('dog'), antic: { name: 'faceplant', elapsed: 1 } }, 'dog');
    assert.equal(flat.y, -0.5);
    assert.ok(Math.abs(flat.rotation[0] - 0.5) < 0.004);
    assert.ok(Math.abs(flat.scale[1] - 0.38) < 0.004);
    const turning = rootPose({ ...createPet('dog'), spin: 0.3 }, 'dog');
    assert.ok(Math.abs(turning.rotation[1] - Math.PI) < 0.004);
    const farting = rootPose({ ...createPet('dog'), antic: { name: 'fart', elapsed: 0.5 } }, 'dog');
    assert.ok(Math.abs(farting.rotation[1] + 0.35 * Math.sin(((1.4 * 0.5) / 1.5) * Math.PI)) < 0.004);
  });

  test('a model without bones is posed as one body; the dog and a skeleton are not', () => {
    const near = (a, b) => Math.abs(a - b) < 0.004;
    const sad = dog('sad');
    assert.ok(near(rootPose(sad, 'rigid').rotation[0], 0.1));
    assert.equal(rootPose(sad, 'bones').rotation[0], 0);
    assert.equal(rootPose(sad, 'dog').rotation[0], 0);
    assert.ok(near(rootPose(dog('thinking'), 'rigid').rotation[2], 0.08));
    assert.ok(near(rootPose(dog('excited'), 'rigid').rotation[0], -0.05));
  });

  test('bones by name: head and arms by emotion, the wave on the right arm', () => {
    const near = (a, b, what) => assert.ok(a.every((v, i) => Math.abs(v - b[i]) < 0.003), `${what}: ${a} vs ${b}`);
    const rest = bonePose(createPet('dog'));
    near(rest.L_Upperarm, [0, 0, -0.9], 'rest left arm');
    near(rest.R_Forearm, [0, 0, 0.25], 'rest right forearm');
    near(bonePose(dog('thinking')).Head, [0, 0.18, 0.14], 'thinking head');
    near(bonePose(dog('sad')).Head, [0.2, 0, 0], 'sad head');
    near(bonePose(dog('alert')).Head, [-0.12, 0, 0], 'alert head');
    near(bonePose(dog('sad')).R_Upperarm, [0.08, 0, 1.05], 'sad arm');
    const hungry = bonePose(setVitals(createPet('dog'), 0.5, 0.1));
    near(hungry.L_Forearm, [0, 0, 1], 'hungry forearm');
    near(hungry.R_Upperarm, [0.5, 0, 0.4], 'hungry arm');
    const waving = bonePose({ ...createPet('dog'), wave: 0.5 });
    near(waving.R_Upperarm, [0, 0, 0.9 - 2.4], 'waving arm');
    near(waving.L_Upperarm, [0, 0, -0.9], 'the other arm rests');
    assert.deepEqual(Object.keys(rest), ['Spine01', 'Spine02', 'Head', 'L_Upperarm', 'R_Upperarm', 'L_Forearm', 'R_Forearm']);
  });

  test('the dog’s face by emotion, hunger and faceplant', () => {
    const table = [
      ['idle', {}, 'oval', 'smile', 0.32],
      ['happy', {}, 'arc', 'double_arc', 0.55],
      ['excited', {}, 'arc', 'open', 0.55],
      ['sad', {}, 'oval', 'frown', 0.32],
      ['alert', {}, 'oval', 'tall_o', 0.32],
      ['sleepy', {}, 'oval', 'small_o', 0.32],
      ['idle', { energy: 0.1 }, 'oval', 'frown', 0.32],
      ['idle', { antic: { name: 'faceplant', elapsed: 1.5 } }, 'chevron', 'flat', 0.32],
      ['idle', { antic: { name: 'faceplant', elapsed: 1.95 } }, 'oval', 'smile', 0.32],
    ];
    for (const [emotion, extra, eyes, mouth, cheeks] of table) {
      const f = dogFace(dog(emotion, extra));
      assert.deepEqual([f.eyes, f.mouth, f.cheeks], [eyes, mouth, cheeks], `${emotion} ${JSON.stringify(extra)}`);
    }
    assert.deepEqual(
      ['idle', 'sleepy', 'sad', 'alert'].map((e) => dogFace(dog(e)).eyeHeight),
      [21, 6.5, 17, 25],
    );
    assert.equal(dogFace(dog('idle', { blink: 0.11 })).eyeHeight, 2);
    assert.deepEqual([dogFace(dog('thinking')).shiftX, dogFace(dog('thinking')).shiftY], [7, -8]);
    assert.equal(dogFace(dog('sad')).brows, true);
  });
});
