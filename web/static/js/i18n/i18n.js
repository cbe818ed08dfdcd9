// Dictionary lookup and the formatting rules of sizes, speeds, times and
// statuses. Free of document access except setLang, which also sets the
// document's lang when there is a document.

import en from './lang-en.js';
import vi from './lang-vi.js';

export const dicts = { en, vi };

let cur = 'en';

export function lang() { return cur; }

export function locale() { return cur === 'vi' ? 'vi-VN' : 'en-US'; }

export function setLang(l) {
  cur = l === 'vi' ? 'vi' : 'en';
  if (typeof document !== 'undefined' && document.documentElement) document.documentElement.lang = cur;
  numFmts.clear();
  return cur;
}

// "vi" when the browser's language begins with "vi", otherwise "en".
export function browserLang(navLang) {
  const s = String(navLang || '').toLowerCase();
  return s.startsWith('vi') ? 'vi' : 'en';
}

// The language to use: the setting when it names one, else the system's
// language as the engine reports it, else the browser's.
export function effectiveLang(setting, sysLang, navLang) {
  if (setting === 'vi' || setting === 'en') return setting;
  if (sysLang === 'vi' || sysLang === 'en') return sysLang;
  return browserLang(navLang);
}

export function has(key) {
  return Object.prototype.hasOwnProperty.call(dicts[cur], key) ||
    Object.prototype.hasOwnProperty.call(dicts.en, key);
}

// t('sb.active', {n: 2, speed: '1 MB/s'}): the current language, then English,
// then the key itself; placeholders without a value stay as they are.
export function t(key, vars) {
  let s = dicts[cur][key];
  if (typeof s !== 'string') s = dicts.en[key];
  if (typeof s !== 'string') s = key;
  if (vars) {
    s = s.replace(/\{(\w+)\}/g, (m, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) && vars[name] !== undefined && vars[name] !== null
        ? String(vars[name]) : m);
  }
  return s;
}

// --- numbers ------------------------------------------------------------------

const numFmts = new Map();

export function fmtNum(n, decimals = 0) {
  const k = decimals;
  let f = numFmts.get(k);
  if (!f) {
    f = new Intl.NumberFormat(locale(), { minimumFractionDigits: k, maximumFractionDigits: k });
    numFmts.set(k, f);
  }
  return f.format(n);
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// Binary multiples: bytes below 1024, then the largest unit under 1024. KB
// with one decimal, MB and larger with two, and no decimals from 100 up.
export function fmtSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return fmtNum(Math.floor(n), 0) + ' B';
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) { v /= 1024; u++; }
  let d = u === 0 ? 1 : 2;
  if (v >= 100) d = 0;
  return fmtNum(v, d) + ' ' + UNITS[u];
}

export function fmtSpeed(bps) {
  const n = Number(bps);
  if (!Number.isFinite(n) || n <= 0) return '';
  return fmtSize(n) + '/' + t('unit.sec');
}

export function fmtEta(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '';
  const s = Math.round(n);
  if (s <= 0) return '';
  if (s > 99 * 3600) return t('eta.long');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h > 0) return t('eta.hm', { h, m });
  if (m > 0) return t('eta.ms', { m, s: sec });
  return t('eta.s', { s: sec });
}

const pad2 = (n) => String(n).padStart(2, '0');

export function fmtClock(ms, withSeconds = false) {
  const d = new Date(ms);
  const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  return withSeconds ? hm + ':' + pad2(d.getSeconds()) : hm;
}

// Today: "today HH:MM"; other days dd/mm/yyyy (vi) or yyyy-mm-dd (en) and HH:MM.
export function fmtDate(ms, nowMs = Date.now()) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  const d = new Date(n);
  const now = new Date(nowMs);
  const time = fmtClock(n);
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return t('date.today') + ' ' + time;
  }
  const dd = pad2(d.getDate());
  const mm = pad2(d.getMonth() + 1);
  const yyyy = String(d.getFullYear()).padStart(4, '0');
  return (cur === 'vi' ? `${dd}/${mm}/${yyyy}` : `${yyyy}-${mm}-${dd}`) + ' ' + time;
}

// Time spent, read like "1 min 3 s" ("0 s" for nothing).
export function fmtDuration(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000) || 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return t('eta.hm', { h, m });
  if (m > 0) return t('eta.ms', { m, s: s % 60 });
  return t('eta.s', { s });
}

// --- downloads ------------------------------------------------------------------

// Percent done, clamped and cut to one decimal; -1 when the size is unknown.
export function percentOf(v) {
  if (!v || !(v.size > 0)) return -1;
  const p = Math.min(100, Math.max(0, (Number(v.done) || 0) / v.size * 100));
  return Math.floor(p * 10) / 10;
}

export function fmtPercent(v) {
  const p = percentOf(v);
  if (p < 0) return '';
  if (p >= 100) return '100%';
  return fmtNum(p, 1) + '%';
}

export function errText(v) {
  const code = (v && v.errCode) || 'internal';
  const key = 'err.' + code;
  if (has(key)) return t(key);
  return (v && v.err) || '';
}

// The text of an error answer from the API: the dictionary's sentence for its
// code when there is one, else the engine's message.
export function apiErrText(e) {
  // No answer at all: the program is stopped, frozen or busy.
  if (e && e.status === 0) return t(e.code === 'timeout' ? 'net.timeout' : 'net.offline');
  if (e && e.code && has('err.' + e.code)) return t('err.' + e.code);
  if (e && e.status === 404 && !e.code) return t('info.gone');
  return (e && e.message) || String(e);
}

// The speed cell of a row: what comes in while it downloads, and for a
// torrent what goes out too (alone once it seeds).
export function speedText(v) {
  if (!v) return '';
  const up = v.torrent && v.torrent.upSpeed > 0 ? '↑ ' + fmtSpeed(v.torrent.upSpeed) : '';
  if (v.status === 'downloading') {
    const down = fmtSpeed(v.speed);
    if (v.kind !== 'torrent') return down;
    return [down ? '↓ ' + down : '', up].filter(Boolean).join('  ');
  }
  return v.torrent && v.torrent.seeding ? up : '';
}

export function statusText(v, skew = 0) {
  if (!v) return '';
  const clock = (ms) => fmtClock(ms - skew, true);
  const pct = percentOf(v);
  switch (v.status) {
    case 'downloading':
      // A torrent says who it gets the bytes from.
      if (v.kind === 'torrent' && v.torrent && v.torrent.peers !== undefined) {
        const head = v.size > 0 ? fmtPercent(v) : fmtSize(v.done || 0);
        return head + ' · ' + t('st.peers', { peers: fmtNum(v.torrent.peers), seeds: fmtNum(v.torrent.seeds || 0) });
      }
      if (v.size > 0) return fmtPercent(v);
      if (v.kind === 'hls' && v.hls && v.hls.total > 0) {
        return t('st.downloading', { done: v.hls.doneSeg || 0, total: v.hls.total });
      }
      return fmtSize(v.done || 0);
    case 'connecting':
      if (v.errCode) return t('st.retrying');
      // A magnet link's files come from the peers first.
      if (v.kind === 'torrent' && !(v.torrent && v.torrent.meta)) return t('st.fetchingList');
      return t('st.connecting');
    case 'paused':
      return pct > 0 && pct < 100 ? t('st.pausedAt', { pct: fmtPercent(v) }) : t('st.paused');
    case 'queued':
      return v.retryAt > 0 ? t('st.queuedRetry', { time: clock(v.retryAt) }) : t('st.queued');
    case 'error':
      if (v.retryAt > 0) return t('st.errorRetry', { time: clock(v.retryAt) });
      return t('st.error') + ': ' + errText(v);
    case 'finishing':
      return t('st.finishing');
    case 'completed':
      // A torrent goes on sharing what it fetched: what it sent so far.
      if (v.torrent && v.torrent.seeding) return t('st.seeding', { sent: fmtSize(v.torrent.uploaded || 0) });
      if (v.torrent && v.torrent.uploaded > 0) return t('st.completedSent', { sent: fmtSize(v.torrent.uploaded) });
      return t('st.completed');
    default:
      return v.status || '';
  }
}
