// The clip pet's clips as object URLs: each fetched from the program once per page life (base64
// MP4 through `load_anim`), fetches of one clip shared, and every URL made given back at the end.

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class ClipFetcher {
  constructor({ invoke, log }) {
    this.invoke = invoke;
    this.log = log;
    this.urls = new Map();
    this.fetching = new Map();
    this.created = [];
    this.closed = false;
  }

  url(name) {
    return this.urls.get(name);
  }

  // `done(ok)` with whether the clip's URL is there, always later than this call.
  fetch(name, done) {
    if (this.urls.has(name)) {
      Promise.resolve().then(() => done(true));
      return;
    }
    if (!this.fetching.has(name)) {
      this.fetching.set(name, (async () => {
        try {
          const answer = await this.invoke('load_anim', { name });
          if (typeof answer !== 'string' || !answer) throw new Error('empty answer');
          const bytes = decodeBase64(answer);
          if (this.closed) return null;
          const made = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
          this.created.push(made);
          this.urls.set(name, made);
          return made;
        } catch (error) {
          this.log.warn('load_anim failed:', name, error);
          return null;
        } finally {
          this.fetching.delete(name);
        }
      })());
    }
    this.fetching.get(name).then((url) => done(Boolean(url)));
  }

  close() {
    this.closed = true;
    for (const made of this.created) URL.revokeObjectURL(made);
    this.created = [];
    this.urls.clear();
  }
}
