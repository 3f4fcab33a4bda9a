// The approval bar: agent clients asking to connect and agent programs offered as the brain, each
// in its own first-in first-out queue without duplicates; clients are asked first. One click
// answers one request: while an answer is on its way, and for a moment after a new request shows,
// the buttons do nothing, so a double click never answers the next request unseen.
//
// step(state, event, now) -> { state, effects }. Events: { type: 'client', name },
// { type: 'offer', id, name }, { type: 'click', approved }, { type: 'answered', ok, answer }.
// Effects: { open: text, question: [before, name, after, ask] } (the name's row, the name being
// what may be cut short, then the row of the question's end),
// { close: true }, { call: [command, args] }, { say: [text, ms] },
// { emotion: [name, intensity] }, { hold: ms }, { log: text }.

export const CLICK_GUARD_MS = 600;

export function createApprovals() {
  return { clients: [], offers: [], pending: null, shown: null, shownAt: -Infinity };
}

function showNext(state, now) {
  if (state.clients.length > 0 || state.offers.length > 0) {
    const client = state.clients[0];
    const offer = state.offers[0];
    const key = client !== undefined ? `client:${client}` : `offer:${offer.id}`;
    const question = client !== undefined ? ['「', client, '」', '想接入，允许吗？'] : ['发现「', offer.name, '」，', '设为大脑？'];
    const next = key === state.shown ? state : { ...state, shown: key, shownAt: now };
    return { state: next, effects: [{ open: question.join(''), question }, { emotion: ['alert', 0.9] }, { hold: 2500 }] };
  }
  return { state: { ...state, shown: null }, effects: [{ close: true }] };
}

function answeredClient({ name, approved }, ok) {
  if (!ok) return [{ log: 'resolve_agent failed' }];
  return [
    { say: [approved ? `欢迎「${name}」！干活我帮你盯着～` : `已拒绝「${name}」`, 3200] },
    { emotion: [approved ? 'excited' : 'idle', 0.8] },
    { hold: 2200 },
  ];
}

function answeredOffer({ name, approved }, ok, answer) {
  if (!ok) return [{ log: 'resolve_brain_provider failed' }, { say: ['大脑绑定没有完成，我先用离线模式陪你～', 4200] }];
  let line = '好呀，我先用离线小脑陪你～';
  if (approved)
    line = answer === true ? `${name} 已成为我的大脑，重新打开它就能接收工作汇报～` : `${name} 已成为聊天大脑；MCP 接入稍后可在托盘重试`;
  return [{ say: [line, 5200] }, { emotion: [approved ? 'excited' : 'happy', 0.8] }, { hold: 2600 }];
}

export function step(state, event, now) {
  switch (event.type) {
  case 'client': {
    const queued = state.clients.includes(event.name);
    const next = queued ? state : { ...state, clients: [...state.clients, event.name] };
    return next.pending ? { state: next, effects: [] } : showNext(next, now);
  }
  case 'offer': {
    const queued = state.offers.some((entry) => entry.id === event.id);
    const next = queued ? state : { ...state, offers: [...state.offers, { id: event.id, name: event.name }] };
    return next.pending ? { state: next, effects: [] } : showNext(next, now);
  }
  case 'click': {
    if (state.pending || state.shown === null || now - state.shownAt < CLICK_GUARD_MS)
      return { state, effects: [] };
    const approved = Boolean(event.approved);
    if (state.clients.length > 0) {
      const [name, ...rest] = state.clients;
      return {
        state: { ...state, clients: rest, shown: null, pending: { kind: 'client', name, approved } },
        effects: [{ call: ['resolve_agent', { name, approved }] }],
      };
    }
    const [offer, ...rest] = state.offers;
    return {
      state: { ...state, offers: rest, shown: null, pending: { kind: 'offer', ...offer, approved } },
      effects: [{ call: ['resolve_brain_provider', { agentId: offer.id, agentName: offer.name, approved }] }],
    };
  }
  case 'answered': {
    if (!state.pending) return { state, effects: [] };
    const told = state.pending.kind === 'client'
      ? answeredClient(state.pending, event.ok)
      : answeredOffer(state.pending, event.ok, event.answer);
    const shown = showNext({ ...state, pending: null }, now);
    return { state: shown.state, effects: [...told, ...shown.effects] };
  }
  default:
    return { state, effects: [] };
  }
}
