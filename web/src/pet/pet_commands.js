// How a pet command ("pbp-command") is shown. Pure: returns what to do, in order.
//   { drop: true, log }                       an agent's command while a chat reply is waiting
//   { drop: false, agent, steps: [...] }      agent: the command takes the pet for 15 s first
// Steps: { say: [text, ms] }, { emotion: [name, intensity] }, { reflex }, { action }, { hold: ms }.

import { ellipsize } from './text.js';
import { isEmotion } from './view_reactions.js';

export const AGENT_WINDOW_MS = 15000;

const notifyIcons = { success: '✅', warn: '⚠️', error: '❌' };

function sayFor(command) {
  const text = ellipsize(command.text ?? '', 72);
  const steps = [{ say: [text, Math.min(8000, 2600 + 90 * text.length)] }];
  if (isEmotion(command.emotion)) steps.push({ emotion: [command.emotion, 0.8] }, { hold: 2500 });
  return steps;
}

function emoteFor(command) {
  if (!isEmotion(command.emotion)) return [];
  const intensity = typeof command.intensity === 'number' ? command.intensity : 0.7;
  return [{ emotion: [command.emotion, intensity] }, { hold: 3000 }];
}

function actFor(command) {
  if (typeof command.action !== 'string' || command.action === '') return [];
  return [{ action: command.action }, { hold: 1500 }];
}

function notifyFor(command) {
  const icon = Object.hasOwn(notifyIcons, command.level) ? notifyIcons[command.level] : '🔔';
  const body = ellipsize(command.body ?? '', 52);
  const text = `${icon} ${ellipsize(command.title ?? '', 32)}${body ? `：${body}` : ''}`;
  const steps = [{ say: [text, 6500] }];
  if (command.level === 'error') steps.push({ emotion: ['alert', 0.9] });
  if (command.level === 'success') steps.push({ emotion: ['happy', 0.9] });
  steps.push({ hold: 2500 });
  return steps;
}

function taskFor(command) {
  const name = ellipsize(command.title || command.task_id || '任务', 30);
  if (command.status === 'done')
    return [{ say: [`🎉 ${name} 完成！`, 6000] }, { emotion: ['excited', 1] }, { reflex: 'double_click' }, { hold: 3000 }];
  if (command.status === 'failed')
    return [{ say: [`${name} 失败了…${ellipsize(command.detail ?? '', 40)}`, 6000] }, { emotion: ['sad', 0.9] }, { hold: 3000 }];
  const percent = typeof command.progress === 'number' && Number.isFinite(command.progress)
    ? ` ${Math.round(command.progress * 100)}%` : '';
  return [{ say: [`⏳ ${name}${percent}`, 12000] }, { emotion: ['thinking', 0.7] }, { hold: 4000 }];
}

const byType = { say: sayFor, emote: emoteFor, act: actFor, notify: notifyFor, task_progress: taskFor };

export function decidePetCommand(command, page) {
  const agent = command?.local !== true;
  if (agent && page.chatBusy)
    return { drop: true, log: 'Ignoring PbpCommand because local brain is busy:' };
  const show = command && Object.hasOwn(byType, command.type) ? byType[command.type] : () => [];
  return { drop: false, agent, steps: show(command ?? {}) };
}
