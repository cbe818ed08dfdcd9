// The main list's rows as data: which downloads are shown, in which order,
// and the counts of the sidebar and the status bar. A poll changes a few
// entries; they are moved by binary search instead of sorting everything
// again, so a list of ten thousand stays cheap to keep current. No document
// access: node's test runner loads this module directly.

import { percentOf } from '../i18n/i18n.js';

const RANK = { downloading: 0, connecting: 1, finishing: 2, queued: 3, paused: 4, error: 5, completed: 6 };
const BIG = Number.MAX_SAFE_INTEGER;

export const isActiveStatus = (s) => s === 'connecting' || s === 'downloading' || s === 'finishing';
// Active and doing something: one still connecting after a failure only
// waits for its next try (its status reads "retrying").
export const isRunning = (v) => isActiveStatus(v.status) && !(v.status === 'connecting' && v.errCode);

// A key that sorts with plain string comparison the way a numeric collation
// does: case and accents ignored, runs of digits by value, punctuation
// before digits before letters. A collator would cost 50 ms per sort of ten
// thousand names; this costs a few.
const PUNCT = ' !"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~';
export function natKey(s) {
  const low = String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/đ/g, 'd');
  let out = '';
  for (let i = 0; i < low.length;) {
    const c = low.charCodeAt(i);
    if (c >= 48 && c <= 57) {
      let j = i;
      while (j < low.length && low.charCodeAt(j) >= 48 && low.charCodeAt(j) <= 57) j++;
      let k = i;
      while (k < j - 1 && low.charCodeAt(k) === 48) k++;
      const digits = low.slice(k, j);
      // The length goes first so that 9 sorts before 10.
      out += String.fromCharCode(0x30 + Math.min(digits.length, 40)) + digits;
      i = j;
      continue;
    }
    const p = c < 128 ? PUNCT.indexOf(low[i]) : -1;
    out += p >= 0 ? String.fromCharCode(1 + p) : low[i];
    i++;
  }
  return out;
}

// The value a download sorts by in a column (a number or a natKey text).
export function sortKey(col, v) {
  switch (col) {
    case 'name': return natKey(v.fileName || '');
    case 'qpos': return v.queue && v.qpos > 0 ? v.qpos : BIG;
    case 'size': return v.size || 0;
    case 'status': return (RANK[v.status] ?? 7) * 1000 - Math.max(0, percentOf(v));
    case 'eta': return v.status === 'downloading' && v.eta > 0 ? v.eta : BIG;
    case 'speed': return v.status === 'downloading' ? v.speed || 0 : 0;
    case 'last': return v.lastTry || v.created || 0;
    case 'desc': return natKey(v.desc || '');
    default: return v.created || 0;
  }
}

// Entry order for a sort direction; ties go by creation time, then id.
export function entryCmp(dir) {
  const d = dir === 1 ? 1 : -1;
  return (a, b) => {
    let c = a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
    if (!c) c = a.created - b.created;
    if (!c) c = a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    return d * c;
  };
}

export function matchesFilter(v, f) {
  switch (f && f.type) {
    case 'cat': return v.category === f.id;
    case 'unfinished': return v.status !== 'completed';
    case 'finished': return v.status === 'completed';
    case 'queue': return v.queue === f.id && v.status !== 'completed';
    default: return true;
  }
}

const hayOf = (v) => ((v.fileName || '') + '\n' + (v.url || '') + '\n' + (v.desc || '')).toLowerCase();

// Sidebar count keys of a download: all, its category, finished or
// unfinished, its queue while unfinished, and its status.
function countKeys(v) {
  const done = v.status === 'completed';
  const k = ['all', 'cat:' + v.category, done ? 'finished' : 'unfinished', 'st:' + v.status];
  if (!done && v.queue) k.push('queue:' + v.queue);
  return k;
}

// Index where e belongs in the sorted array a.
function lowerBound(a, e, cmp) {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (cmp(a[mid], e) < 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

export class ListModel {
  // items: the store's Map of id to View; opts: {filter, sort: {col, dir}, query}.
  constructor(items, opts = {}) {
    this.items = items;
    this.filter = opts.filter || { type: 'all' };
    this.sort = opts.sort || { col: 'created', dir: -1 };
    this.query = (opts.query || '').trim().toLowerCase();
    this.entries = new Map();
    this.order = [];
    this.shown = [];
    this.counts = new Map();
    this.activeN = 0;
    this.runningN = 0;  // active and not only waiting to retry
    this.activeSpeed = 0;
    this._pos = null;
    this._cmp = entryCmp(this.sort.dir);
    this.reset();
  }

  // Rebuilds everything from the items (first poll, back after offline).
  reset() {
    this.entries.clear();
    this.counts.clear();
    this.activeN = 0;
    this.runningN = 0;
    this.activeSpeed = 0;
    for (const v of this.items.values()) {
      if (!v || v.pending) continue;
      const e = this._entry(v);
      this.entries.set(v.id, e);
      this._count(e, 1);
    }
    this._resort();
  }

  _entry(v) {
    return {
      id: v.id, v, created: v.created || 0, key: sortKey(this.sort.col, v),
      hay: hayOf(v), match: false, ck: countKeys(v), act: isActiveStatus(v.status), run: isRunning(v), speed: v.speed || 0,
    };
  }

  _count(e, sign) {
    for (const k of e.ck) this.counts.set(k, (this.counts.get(k) || 0) + sign);
    if (e.act) { this.activeN += sign; this.activeSpeed += sign * e.speed; }
    if (e.run) this.runningN += sign;
  }

  _matches(e) {
    return matchesFilter(e.v, this.filter) && (!this.query || e.hay.includes(this.query));
  }

  _resort() {
    this.order = [...this.entries.values()];
    for (const e of this.order) e.key = sortKey(this.sort.col, e.v);
    this.order.sort(this._cmp);
    this._refilter();
  }

  _refilter() {
    for (const e of this.order) e.match = this._matches(e);
    this._reshow();
  }

  _reshow() {
    this.shown = [];
    for (const e of this.order) if (e.match) this.shown.push(e.id);
    this._pos = null;
  }

  // Applies one poll's changed and removed ids. Returns whether the shown
  // rows (their set or order) changed; otherwise only the cells of the
  // changed rows need refilling.
  apply(changed, removed) {
    let moved = false;
    const drop = (id) => {
      const e = this.entries.get(id);
      if (!e) return;
      const i = lowerBound(this.order, e, this._cmp);
      if (this.order[i] === e) this.order.splice(i, 1);
      else { const j = this.order.indexOf(e); if (j >= 0) this.order.splice(j, 1); }
      this._count(e, -1);
      this.entries.delete(id);
      if (e.match) moved = true;
    };
    for (const id of removed || []) drop(id);
    for (const id of changed || []) {
      const v = this.items.get(id);
      if (!v || v.pending) { drop(id); continue; }
      const old = this.entries.get(id);
      const e = this._entry(v);
      e.match = this._matches(e);
      if (!old) {
        this.order.splice(lowerBound(this.order, e, this._cmp), 0, e);
        this.entries.set(id, e);
        this._count(e, 1);
        if (e.match) moved = true;
        continue;
      }
      this._count(old, -1);
      this._count(e, 1);
      if (old.key === e.key && old.created === e.created) {
        // Same place: the entry is refreshed where it stands.
        if (old.match !== e.match) moved = true;
        Object.assign(old, e);
        continue;
      }
      const i = lowerBound(this.order, old, this._cmp);
      if (this.order[i] === old) this.order.splice(i, 1);
      else { const j = this.order.indexOf(old); if (j >= 0) this.order.splice(j, 1); }
      const wasMatch = old.match;
      Object.assign(old, e);
      this.order.splice(lowerBound(this.order, old, this._cmp), 0, old);
      if (wasMatch || old.match) moved = true;
    }
    if (moved) this._reshow();
    return moved;
  }

  setSort(sort) {
    this.sort = { col: sort.col, dir: sort.dir === 1 ? 1 : -1 };
    this._cmp = entryCmp(this.sort.dir);
    this._resort();
  }

  setFilter(f) {
    this.filter = f || { type: 'all' };
    this._refilter();
  }

  setQuery(q) {
    const next = (q || '').trim().toLowerCase();
    if (next === this.query) return false;
    this.query = next;
    this._refilter();
    return true;
  }

  count(key) { return this.counts.get(key) || 0; }

  // Position of an id among the shown rows, -1 when it is not shown.
  indexOf(id) {
    if (!this._pos) {
      this._pos = new Map();
      this.shown.forEach((x, i) => this._pos.set(x, i));
    }
    const i = this._pos.get(id);
    return i === undefined ? -1 : i;
  }
}

// The rows to render for a scroll position: those in view plus a margin on
// each side, as [first, end) indices into the shown rows.
export function rowWindow(scrollTop, viewH, rowH, count, overscan = 8) {
  if (!(count > 0) || !(rowH > 0)) return { first: 0, end: 0 };
  const top = Math.max(0, scrollTop);
  const first = Math.max(0, Math.floor(top / rowH) - overscan);
  const end = Math.min(count, Math.ceil((top + Math.max(0, viewH)) / rowH) + overscan);
  return { first, end: Math.max(first, end) };
}

// The scroll position that brings row i fully into a view of viewH pixels.
export function scrollFor(i, scrollTop, viewH, rowH) {
  const top = i * rowH;
  if (top < scrollTop) return top;
  if (top + rowH > scrollTop + viewH) return Math.max(0, top + rowH - viewH);
  return scrollTop;
}

// The shown ids of a list of views, in order (one-off, for tests and tools).
export function visibleIds(views, filter, query, sort) {
  return new ListModel(new Map(views.map((v) => [v.id, v])), { filter, sort, query }).shown;
}

// Comparison of two views in a column, ascending.
export function compareBy(col) {
  const cmp = entryCmp(1);
  const e = (v) => ({ key: sortKey(col, v), created: v.created || 0, id: v.id || '' });
  return (a, b) => cmp(e(a), e(b));
}
