import { interjection } from './text.js';

export const GREETING_MS = 2600;
export const NAMING_OPEN_DELAY_MS = 1400;

// What the pet says when the page starts, from the first pet view.
export function greetingFor(view) {
  if (view.named === false) return { line: '我们第一次见面呀～', ms: GREETING_MS, openNaming: true };
  let line = '嗨～我在这儿！';
  if (view.dozing) line = '唔…你回来啦…';
  else if ((view.bond ?? 0) >= 120) line = `${interjection(view.name ?? '')}，你可算来啦！我等你半天咯～`;
  else if ((view.streak ?? 0) >= 3) line = '又见面啦～老规矩，今天也一起呀！';
  return { line, ms: GREETING_MS, openNaming: false };
}

// The bubble line after the pet got its name.
export function namedLine(view) {
  return `我叫「${view?.name || 'Bibo'}」啦！以后要一直在一起哦～`;
}
