// The page's mirror of the engine's state, kept current by polling the state
// endpoint with the last revision seen, so that only changes travel.

import { t, has } from '../i18n/i18n.js';
import { randomHex } from './util.js';

export const POLL_VISIBLE_MS = 600;
export const POLL_HIDDEN_MS = 2500;
export const POLL_RETRY_MS = 1500;
export const REFRESH_SOON_MS = 60;

function defaultHidden() {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

export class Store {
  constructor(api, opts = {}) {
    this.api = api;
    this.cid = opts.cid || randomHex(8);
    this._setTimeout = opts.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this._clearTimeout = opts.clearTimeout || ((id) => clearTimeout(id));
    this._hidden = opts.isHidden || defaultHidden;
    this._now = opts.now || (() => Date.now());

    this.items = new Map();
    this.rev = 0;
    this.queues = [];
    this.settings = null;
    this.settingsRev = -1;
    this.defaults = { exts: [], ua: '' };
    this.bounds = {};  // the number settings' {min, max, default} by key
    this.about = null;
    this.speed = 0;
    this.active = 0;
    this.limitOn = false;
    this.limitKB = 0;
    this.online = true;
    this.pairing = [];
    this.extOld = false;
    this.otherCopy = '';
    this.saveError = '';
    this.shutdown = 0;
    this.skew = 0;
    // The number of the last download end the engine handed on (null until
    // the first answer): ends between two polls come with the next one.
    this.evSeq = null;

    this._subs = new Set();
    this._polls = 0;
    this._running = false;
    this._view = 'main';
    this._timer = null;
    this._inflight = false;
    this._again = false;
    this._gen = 0;
    this._wasOffline = false;
    this._needFull = false;
    this._onVisible = null;
  }

  subscribe(fn) {
    this._subs.add(fn);
    return () => this._subs.delete(fn);
  }

  _emit(ev) {
    for (const fn of [...this._subs]) {
      try { fn(ev); } catch (e) { console.error(e); }
    }
  }

  async loadSettings() {
    const r = await this.api.get('/settings');
    this.settings = r.settings || {};
    if (typeof r.rev === 'number') this.settingsRev = r.rev;
    this.defaults = {
      exts: Array.isArray(r.defaultExts) ? r.defaultExts : this.defaults.exts,
      ua: typeof r.defaultUA === 'string' ? r.defaultUA : this.defaults.ua,
    };
    if (r.bounds && typeof r.bounds === 'object') this.bounds = r.bounds;
    return this.settings;
  }

  // Takes the answer of a settings change ({settings, rev}).
  applySettings(r) {
    if (!r || !r.settings) return;
    this.settings = r.settings;
    if (typeof r.rev === 'number') this.settingsRev = r.rev;
    this._emit(this._event({ settings: true }));
  }

  _event(extra) {
    return {
      changed: [], removed: [], transitions: [], events: [], settings: false,
      first: false, back: false, offline: false, full: false, ...extra,
    };
  }

  // Merges one state answer into the store. Returns the event for the
  // subscribers (without the settings flag, which pollOnce fills in).
  applyState(r) {
    const first = this._polls === 0;
    const changed = [];
    const removed = [];
    const transitions = [];
    const items = Array.isArray(r.items) ? r.items : [];

    if (r.full) {
      const keep = new Set(items.map((v) => v.id));
      for (const id of [...this.items.keys()]) {
        if (!keep.has(id)) { this.items.delete(id); removed.push(id); }
      }
    }
    for (const v of items) {
      if (!v || typeof v.id !== 'string') continue;
      const old = this.items.get(v.id);
      if (old) {
        if (old.status !== v.status || !!old.pending !== !!v.pending) {
          transitions.push({ id: v.id, from: old.status, to: v.status, wasPending: !!old.pending, added: false });
        }
      } else {
        transitions.push({ id: v.id, from: '', to: v.status, wasPending: false, added: true });
      }
      this.items.set(v.id, v);
      changed.push(v.id);
    }
    if (Array.isArray(r.removed)) {
      for (const id of r.removed) {
        if (this.items.delete(id)) removed.push(id);
      }
    }

    // Completions and failures since the last answer, each once.
    const events = this.evSeq !== null && Array.isArray(r.events)
      ? r.events.filter((e) => e && typeof e.id === 'string' && (e.type === 'completed' || e.type === 'failed'))
      : [];
    if (typeof r.evSeq === 'number') this.evSeq = r.evSeq;

    if (typeof r.rev === 'number') this.rev = r.rev;
    this.queues = Array.isArray(r.queues) ? r.queues : [];
    this.speed = r.speed || 0;
    this.active = r.active || 0;
    this.limitOn = !!r.limitOn;
    this.limitKB = r.limitKB || 0;
    this.pairing = Array.isArray(r.pairing) ? r.pairing : [];
    this.extOld = !!r.extOld;
    this.otherCopy = r.otherCopy || '';
    this.saveError = r.saveError || '';
    this.shutdown = r.shutdown > 0 ? r.shutdown : 0;
    if (typeof r.now === 'number') this.skew = r.now - this._now();
    const back = this._wasOffline;
    this._wasOffline = false;
    this.online = true;
    this._polls++;

    return this._event({
      changed, removed,
      transitions: first ? [] : transitions,
      events: first ? [] : events,
      first, back, full: !!r.full,
    });
  }

  async pollOnce() {
    // After a failed poll the whole list is asked again: the program may
    // have restarted, and nothing seen before the gap is trusted.
    const since = this._needFull ? 0 : this.rev;
    const evq = this.evSeq === null ? '' : `&ev=${encodeURIComponent(String(this.evSeq))}`;
    const q = `?since=${encodeURIComponent(String(since))}&cid=${encodeURIComponent(this.cid)}&view=${encodeURIComponent(this._view)}${evq}`;
    const r = await this.api.get('/state' + q);
    this._needFull = false;
    const ev = this.applyState(r);
    if (typeof r.settingsRev === 'number' && (r.settingsRev !== this.settingsRev || ev.back)) {
      try {
        await this.loadSettings();
        ev.settings = true;
      } catch (e) {
        if (e && e.status === 401) throw e;
        // The next poll tries again: the revision still differs.
      }
    }
    this._emit(ev);
    return ev;
  }

  startPolling(view = 'main') {
    this._view = view;
    if (this._running) return;
    this._running = true;
    const gen = ++this._gen;
    if (typeof document !== 'undefined' && !this._onVisible) {
      this._onVisible = () => { if (!this._hidden()) this._pollNow(); };
      document.addEventListener('visibilitychange', this._onVisible);
    }
    this._schedule(gen, 0);
  }

  stopPolling() {
    this._running = false;
    this._gen++;
    if (this._timer !== null) { this._clearTimeout(this._timer); this._timer = null; }
    if (this._onVisible && typeof document !== 'undefined') {
      document.removeEventListener('visibilitychange', this._onVisible);
    }
    this._onVisible = null;
  }

  refreshSoon() { this._pollIn(REFRESH_SOON_MS); }

  get polling() { return this._running; }

  _pollNow() { this._pollIn(0); }

  // Brings the next poll forward to ms from now; one under way is followed
  // by another shortly after it ends.
  _pollIn(ms) {
    if (!this._running) return;
    if (this._inflight) { this._again = true; return; }
    this._schedule(this._gen, ms);
  }

  _schedule(gen, ms) {
    if (this._timer !== null) this._clearTimeout(this._timer);
    this._timer = this._setTimeout(() => { this._timer = null; this._tick(gen); }, ms);
  }

  async _tick(gen) {
    if (!this._running || gen !== this._gen) return;
    this._inflight = true;
    let delay;
    try {
      await this.pollOnce();
      delay = this._hidden() ? POLL_HIDDEN_MS : POLL_VISIBLE_MS;
    } catch (e) {
      if (e && e.status === 401) {
        this._inflight = false;
        this.stopPolling();
        return;
      }
      this.online = false;
      this._wasOffline = true;
      this._needFull = true;
      this._emit(this._event({ offline: true }));
      delay = POLL_RETRY_MS;
    }
    this._inflight = false;
    if (!this._running || gen !== this._gen) return;
    if (this._again) { this._again = false; delay = Math.min(delay, REFRESH_SOON_MS); }
    this._schedule(gen, delay);
  }

  // --- names ---------------------------------------------------------------

  queueName(id) {
    const qs = (this.settings && this.settings.queues) || [];
    const q = qs.find((x) => x.id === id);
    if (id === 'main' && (!q || !q.name || q.name === 'Main queue')) return t('queue.main');
    return (q && q.name) || id || '';
  }

  categoryName(id) {
    if (id && has('cat.' + id)) return t('cat.' + id);
    const cs = (this.settings && this.settings.categories) || [];
    const c = cs.find((x) => x.id === id);
    return (c && c.name) || id || '';
  }

  queueRunning(id) {
    const q = this.queues.find((x) => x.id === id);
    return !!(q && q.running);
  }

  anyQueueRunning() {
    return this.queues.some((q) => q.running);
  }
}
