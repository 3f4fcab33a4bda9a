// Holds the one renderer mounted in the render host and replaces it whole. A replacement destroys
// the old renderer first, or, when asked to, once the new one shows.
// A replacement asked for with a ticket that a newer choice has overtaken is dropped (a slow model
// answer never mounts beside or over a newer skin). A renderer that throws while being built or
// mounted (also later, when it loads its module first), or whose WebGL context is lost, gives way
// to the jelly: the pet is never invisible.

import { FALLBACK, isAvailable } from './renderer_choice.js';

// The longest a renderer stays on screen waiting for its successor's first picture (ms).
const LEAVING_MS = 20000;

function safely(action, log, what) {
  try {
    action();
  } catch (error) {
    log(what, error);
  }
}

export class RendererHost {
  // factories: { [class name]: (options, { onBroken }) => PetRenderer }
  constructor({ host, factories, log = console.warn }) {
    this.host = host;
    this.factories = factories;
    this.log = log;
    this.current = null;
    this.currentName = null;
    // The options the current renderer was made with: a re-mount makes it again from them.
    this.currentOptions = null;
    this.generation = 0;
    // The renderer still on screen while its successor gets its first picture ready, and its elements.
    this.leaving = null;
    // A lost context does not bubble; the capture phase still passes the host.
    host.addEventListener('webglcontextlost', () => {
      // A renderer being destroyed may drop its own context: current is already cleared then.
      if (this.current === null || this.currentName === FALLBACK) return;
      this.log('WebGL context lost, 换成果冻');
      this.fallBack();
    }, true);
  }

  // The jelly in place of a renderer that broke. That is no choice of a pet: a choice still waiting
  // for its answer keeps its ticket and decides when the answer comes.
  fallBack() {
    return this.replace(FALLBACK, {}, this.generation);
  }

  // The current skin made and mounted anew, from the same options (a renderer whose picture went
  // missing). That is no new choice either: a choice waiting for its answer keeps its ticket.
  remount() {
    if (this.current === null) return null;
    return this.replace(this.currentName, this.currentOptions, this.generation);
  }

  // A new ticket invalidates every older one.
  ticket() {
    this.generation += 1;
    return this.generation;
  }

  isCurrent(ticket) {
    return ticket === this.generation;
  }

  // The renderers whose pictures may be on screen: the current one and, while it gets its first
  // picture ready, the one leaving, which is all the person sees then.
  get shown() {
    return [this.current, this.leaving?.renderer].filter(Boolean);
  }

  // Mounts a renderer of the named class. Returns the class that is mounted afterwards (the jelly
  // after a failure), or null when the ticket was stale and nothing changed.
  replace(name, options = {}, ticket = this.ticket()) {
    if (!this.isCurrent(ticket)) return null;
    this.destroyCurrent();
    return this.mountOrFallBack(name, options);
  }

  mountOrFallBack(name, options) {
    try {
      return this.mount(name, options);
    } catch (error) {
      this.log(`renderer ${name} failed, 换成果冻:`, error);
      if (name === FALLBACK) return null;
      try {
        return this.mount(FALLBACK, {});
      } catch (fallbackError) {
        this.log('the jelly failed too:', fallbackError);
        return null;
      }
    }
  }

  // Like `replace`, but the renderer on screen stays there until the new one has its first picture
  // (its `ready`; at most LEAVING_MS), so the switch never shows an empty window. At start-up
  // nothing is on screen yet, and the clip pet is the first pet drawn.
  replaceWhenReady(name, options = {}, ticket = this.ticket()) {
    if (!this.isCurrent(ticket)) return null;
    this.dropLeaving();
    const old = this.current;
    const leaving = old ? { renderer: old, elements: [...this.host.children], timer: null } : null;
    this.current = null;
    this.currentName = null;
    this.currentOptions = null;
    this.leaving = leaving;
    const mounted = this.mountOrFallBack(name, options);
    if (!leaving || mounted !== name) {
      this.dropLeaving();
      return mounted;
    }
    const done = () => {
      if (this.leaving === leaving) this.dropLeaving();
    };
    leaving.timer = setTimeout(done, LEAVING_MS);
    Promise.resolve(this.current.ready).then(done, done);
    return mounted;
  }

  dropLeaving() {
    const leaving = this.leaving;
    this.leaving = null;
    if (!leaving) return;
    clearTimeout(leaving.timer);
    safely(() => leaving.renderer.destroy(), this.log, 'renderer destroy failed:');
    // Its own destroy may have taken some away already.
    for (const element of leaving.elements) if (element.parentNode !== null) this.host.removeChild(element);
  }

  destroyCurrent() {
    this.dropLeaving();
    const old = this.current;
    this.current = null;
    this.currentName = null;
    this.currentOptions = null;
    delete this.host.dataset.renderer;
    if (old) safely(() => old.destroy(), this.log, 'renderer destroy failed:');
    // Whatever a broken renderer left behind goes with it.
    this.host.replaceChildren();
  }

  mount(name, options) {
    const factory = isAvailable(name) ? this.factories[name] : undefined;
    if (!factory) throw new Error(`${name} is not part of this build`);
    // A renderer that loads its module first can still fail once it is the current one.
    const onBroken = (error) => {
      if (this.current !== renderer || name === FALLBACK) return;
      this.log(`renderer ${name} failed, 换成果冻:`, error);
      this.fallBack();
    };
    const renderer = factory(options, { onBroken });
    const before = new Set(this.host.children);
    try {
      renderer.mount(this.host);
    } catch (error) {
      safely(() => renderer.destroy(), this.log, 'renderer destroy failed:');
      // Only what it added goes: a renderer still leaving stays on screen.
      for (const element of [...this.host.children]) if (!before.has(element)) this.host.removeChild(element);
      throw error;
    }
    this.current = renderer;
    this.currentName = name;
    this.currentOptions = options;
    // Says which pet is drawn, for whoever inspects the page.
    this.host.dataset.renderer = name;
    return name;
  }
}
