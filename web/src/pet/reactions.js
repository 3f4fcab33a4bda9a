// The pet window's reactions: pet views, pet commands, the approval bar and the brain
// announcements. Effects only: the decisions come from view_reactions.js, pet_commands.js and
// approvals.js. Clock, timers, randomness and the bridge are passed in.

import { outfitEmoji } from '../shared/tables.js';
import { runAction } from './actions.js';
import * as approvals from './approvals.js';
import { createNewsQueue } from './news_queue.js';
import { chatBubbleFor, clearExpressionHold, holdExpression, setEmotion } from './page_state.js';
import { AGENT_WINDOW_MS, decidePetCommand } from './pet_commands.js';
import { BUBBLE_FADE_MS } from './speech_bubble.js';
import {
  announceView, cheerUpLines, createViewMemory, moodPhrase, naturalEmotion, pick, sadLines, sadRepeat,
} from './view_reactions.js';

// `activities` is the roaming runner (roaming.js): an agent's command takes the pet from what it
// does, and a view that turns it sleepy or sad stops its walk.
export function createReactions({
  page, bubble, activities, timers = globalThis, random = Math.random, log = console.log, invoke,
  elements, isChatOpen = () => false, placeApproval = () => {},
  wearOutfit = (emoji) => {
    elements.outfit.textContent = emoji;
    elements.outfit.hidden = emoji === '';
  },
}) {
  let memory = createViewMemory();
  let deferred = null;
  let tracked = 'idle';
  let sadTimer = null;
  let approval = approvals.createApprovals();

  const now = () => page.clock.now();
  const facts = () => ({ chatBusy: page.chatBusy, expressionHold: page.expressionHold, agentWindow: page.agentWindow });
  // What the views announce and the mood phrases wait for a chat reply to be read.
  const news = createNewsQueue({
    ownedFor: () => chatBubbleFor(page),
    play: (step) => play(step),
    chatting: () => page.chatBusy || isChatOpen(),
    timers,
  });
  const sayNews = (line, ms) => news.offer({ say: [line, ms] });

  // One step of a decision: { say, emotion, reflex, action, hold }.
  function play(step) {
    if (step.say) bubble.show(step.say[0], step.say[1]);
    if (step.emotion) setEmotion(page, step.emotion[0], step.emotion[1]);
    if (step.reflex) page.renderer?.reflex(step.reflex);
    if (step.action) runAction(page.renderer, step.action);
    if (step.hold) holdExpression(page, step.hold);
  }

  function cancelDeferred() {
    if (deferred !== null) timers.clearTimeout(deferred);
    deferred = null;
  }

  function stopSadRepeat() {
    if (sadTimer !== null) timers.clearTimeout(sadTimer);
    sadTimer = null;
  }

  function scheduleSadRepeat() {
    const next = sadRepeat(random);
    sadTimer = timers.setTimeout(() => {
      sadTimer = null;
      if (tracked !== 'sad') return;
      sayNews(next.line, next.ms);
      scheduleSadRepeat();
    }, next.delay);
  }

  function updateMoodPhrases(emotion) {
    const phrase = moodPhrase(tracked, emotion);
    tracked = phrase.tracked;
    if (phrase.action === 'none') return;
    if (phrase.action === 'sad') {
      stopSadRepeat();
      sayNews(pick(sadLines, random), 3000);
      scheduleSadRepeat();
      return;
    }
    stopSadRepeat();
    if (phrase.action === 'cheer') sayNews(pick(cheerUpLines, random), 2600);
  }

  function applyPetView(input) {
    if (!input || typeof input !== 'object') return;
    const announced = announceView(memory, input);
    memory = announced.memory;
    const view = announced.view;
    page.lastView = view;
    if (Number.isInteger(view.level)) page.currentLevel = view.level;

    for (const step of announced.steps) {
      const run = () => news.offer(step);
      if (step.delay === 0) run();
      else timers.setTimeout(run, step.delay);
    }

    wearOutfit(outfitEmoji(view.equipped ?? ''));

    if (typeof view.mood === 'number') page.currentMood = view.mood;
    page.renderer?.setVitals?.(view.mood, view.energy);

    const natural = naturalEmotion(view, { ...facts(), walking: activities.walking() }, now());
    if (natural.kind === 'busy') return;
    cancelDeferred();
    if (natural.kind === 'defer') {
      // A hold cleared meanwhile (a chat line, an agent's command, a drop) drops the deferred view.
      const cleared = page.holdCleared;
      deferred = timers.setTimeout(() => {
        deferred = null;
        if (page.holdCleared === cleared) applyPetView(view);
      }, natural.delay);
      return;
    }
    if (natural.kind === 'agent') {
      log('Skipping natural state overwrite since external agent is active.');
      return;
    }
    if (natural.stopWalking) activities.send({ type: 'view', emotion: natural.emotion });
    setEmotion(page, natural.emotion, natural.intensity);
    updateMoodPhrases(natural.emotion);
  }

  function onPetCommand(command) {
    const decision = decidePetCommand(command, page);
    if (decision.drop) {
      log(decision.log, command);
      return;
    }
    if (decision.agent) {
      activities.send({ type: 'touch' });
      clearExpressionHold(page);
      page.agentWindow = now() + AGENT_WINDOW_MS;
      // An agent's line is read before the pet's own news takes the bubble.
      const said = decision.steps.find((step) => step.say);
      if (said) page.agentLineUntil = now() + said.say[1] + BUBBLE_FADE_MS;
    }
    decision.steps.forEach(play);
  }

  function dispatchApproval(event) {
    const result = approvals.step(approval, event, now());
    approval = result.state;
    for (const effect of result.effects) {
      if (effect.open !== undefined) {
        // The name has a row of its own; only it gives way when that row is too narrow.
        const [before, name, after, ask] = effect.question;
        elements.approveBefore.textContent = before;
        elements.approveName.textContent = name;
        elements.approveAfter.textContent = after;
        if (elements.approveAsk) elements.approveAsk.textContent = ask;
        elements.approve.classList.add('open');
        placeApproval(name);
      } else if (effect.close) {
        elements.approve.classList.remove('open');
      } else if (effect.call) {
        const [command, args] = effect.call;
        Promise.resolve()
          .then(() => invoke(command, args))
          .then(
            (answer) => dispatchApproval({ type: 'answered', ok: true, answer }),
            (error) => dispatchApproval({ type: 'answered', ok: false, error }),
          );
      } else if (effect.log) {
        log(effect.log, event.error ?? '');
      } else {
        play(effect);
      }
    }
  }

  const brain = {
    modelChanged(model) {
      play({ say: [`换脑子啦：${model}`, 3000], emotion: ['excited', 0.8], hold: 2000 });
    },
    thinkChanged(on) {
      if (on === true) play({ say: ['进入深思模式…我会想久一点，但更聪明', 3500], emotion: ['thinking', 0.8] });
      else play({ say: ['回到秒回模式！', 3000], emotion: ['excited', 0.8] });
      holdExpression(page, 2200);
    },
  };

  return {
    applyPetView,
    onPetCommand,
    // The pet's own lines that wait their turn behind a reply or an agent's line being read.
    news: { show: sayNews },
    onAgentRequest: (name) => dispatchApproval({ type: 'client', name: String(name ?? '') }),
    onBrainOffer: (offer) => dispatchApproval({ type: 'offer', id: String(offer?.id ?? ''), name: String(offer?.name ?? '') }),
    clickApproval: (approved) => dispatchApproval({ type: 'click', approved }),
    // The emotion the mood phrases follow; stroking comforts only a pet they track as sad.
    trackedEmotion: () => tracked,
    ...brain,
  };
}
