// Text helpers of the pet window. Lengths are 16-bit code units, as the page counts them.

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// Runs of white space become one space and the ends are trimmed; a text longer than n becomes its
// first n - 1 units and "…". A cut never splits a surrogate pair: the lone half is left out too.
export function ellipsize(text, n) {
  const flat = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (flat.length <= n) return flat;
  let cut = Math.max(0, n - 1);
  if (cut > 0 && isHighSurrogate(flat.charCodeAt(cut - 1))) cut -= 1;
  return `${flat.slice(0, cut)}…`;
}

const interjections = ['嘿嘿', '诶嘿', '呼噜噜', '咕叽咕叽', '喵呜', '唔姆'];

// A sound picked by the name: the sum of its characters' first code units, modulo 6.
export function interjection(name) {
  let sum = 0;
  for (const character of name || 'Bibo') sum += character.charCodeAt(0);
  return interjections[sum % interjections.length];
}
