// Holds the one renderer mounted in the render host and replaces it whole. Every replacement
// destroys the old renderer first. A replacement asked for with a ticket that a newer choice has
// overtaken is dropped (a slow model answer never mounts beside or over a newer skin). A renderer
// that throws while being built or mounted, or whose WebGL context is lost, gives way to the jelly:
// the pet is never invisible.

import { FALLBACK, isAvailable } from './renderer_choice.js';

function safely(action, log, what) {
  try {
    action();
  } catch (error) {
    log(what, error);
  }
}

export class RendererHost {
  // factories: { [class name]: (options) => PetRenderer }
  constructor({ host, factories, log = console.warn }) {
    this.host = host;
    this.factories = factories;
    this.log = log;
    this.current = null;
    this.currentName = null;
    // The options the current renderer was made with: a re-mount makes it again from them.
    this.currentOptions = null;
    this.generation = 0;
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

  // Mounts a renderer of the named class. Returns the class that is mounted afterwards (the jelly
  // after a failure), or null when the ticket was stale and nothing changed.
  replace(name, options = {}, ticket = this.ticket()) {
    if (!this.isCurrent(ticket)) return null;
    this.destroyCurrent();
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

  destroyCurrent() {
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
    const renderer = factory(options);
    try {
      renderer.mount(this.host);
    } catch (error) {
      safely(() => renderer.destroy(), this.log, 'renderer destroy failed:');
      this.host.replaceChildren();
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
