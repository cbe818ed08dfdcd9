// Pure rules behind the options, scheduler, batch and statistics dialogs.
// No document access, so node's test runner can load this module directly.

// --- settings form -------------------------------------------------------------

export const CONN_CHOICES = [1, 2, 4, 6, 8, 12, 16, 24, 32];
export const SPEED_PRESETS = [256, 512, 1024, 2048, 5120, 10240];

export const deepCopy = (o) => JSON.parse(JSON.stringify(o === undefined ? null : o));

// Extension list typed by the user: split on white space, commas and
// semicolons, leading dots removed, lower case, no empty entries or repeats.
export function parseExts(text) {
  const out = [];
  for (const raw of String(text || '').split(/[\s,;]+/)) {
    const e = raw.replace(/^\.+/, '').toLowerCase();
    if (e && !out.includes(e)) out.push(e);
  }
  return out;
}

// One host pattern per line, lower case.
export function parseHosts(text) {
  return String(text || '').split(/\r?\n/).map((s) => s.trim().toLowerCase()).filter(Boolean);
}

// The connection choices, with a saved value outside the list added in order.
export function connChoices(saved) {
  const n = Number(saved);
  const out = CONN_CHOICES.slice();
  if (Number.isInteger(n) && n > 0 && !out.includes(n)) { out.push(n); out.sort((a, b) => a - b); }
  return out;
}

// The bounds of a number setting as the program sends them (the "bounds"
// of its settings answer: {min, max, default} by key), with no limit where
// none was sent.
export function boundsOf(bounds, key) {
  const b = (bounds && bounds[key]) || {};
  return {
    min: Number.isFinite(b.min) ? b.min : -Infinity,
    max: Number.isFinite(b.max) ? b.max : Infinity,
    def: Number.isFinite(b.default) ? b.default : 0,
  };
}

// The value of a number field by the setting's bounds: as the program
// stores it (below the minimum the default, above the maximum the maximum);
// anything unparsable gives the default.
export function boundedInt(v, b) {
  const n = Math.round(Number(String(v).trim()));
  if (String(v).trim() === '' || !Number.isFinite(n)) return b.def;
  if (n < b.min) return b.def;
  return Math.min(b.max, n);
}

// A number that may have a fraction (the seeding ratio), by the same rules.
export function boundedNumber(v, b) {
  const n = Number(String(v).trim().replace(',', '.'));
  if (String(v).trim() === '' || !Number.isFinite(n)) return b.def;
  if (n < b.min) return b.def;
  return Math.min(b.max, n);
}

// Whole number within [lo, hi]; anything unparsable gives def.
export function clampInt(v, lo, hi, def) {
  const n = Math.round(Number(String(v).trim()));
  if (String(v).trim() === '' || !Number.isFinite(n)) return def;
  return Math.min(hi, Math.max(lo, n));
}

// The UI browser shown: a saved value that is not among the Chromium
// browsers found shows "auto".
export function uiBrowserChoice(saved, browsers) {
  const ok = (browsers || []).some((b) => b && b.chromium && b.id === saved);
  return ok ? saved : 'auto';
}

// Settings record -> form values. Passwords are never shown back: the form
// holds an empty password and the record's hasPass.
export function toForm(s) {
  const c = s.capture || {};
  const p = s.proxy || {};
  return {
    language: s.language || 'auto',
    theme: s.theme || 'light',
    uiBrowser: s.uiBrowser || 'auto',
    autostart: !!s.autostart, resumeOnStart: !!s.resumeOnStart, completeDialog: !!s.completeDialog,
    notify: !!s.notify, clipboard: !!s.clipboard,
    captureOn: !!c.enabled, captureDialog: !!c.dialog, captureMedia: !!c.media,
    exts: (c.exts || []).join(' '),
    minKB: String(c.minKB || 0),
    skipHosts: (c.skipHosts || []).join('\n'),
    defaultDir: s.defaultDir || '',
    categories: (s.categories || []).map((x) => ({ id: x.id, name: x.name, exts: (x.exts || []).join(' '), dir: x.dir || '' })),
    maxConns: Number(s.maxConns) || 8,
    maxRetries: String(s.maxRetries ?? 20),
    idleTimeoutSec: String(s.idleTimeoutSec ?? 45),
    autoRetry: !!s.autoRetry, serverTime: !!s.serverTime,
    userAgent: s.userAgent || '',
    caFile: s.caFile || '',
    proxyMode: p.mode || 'system', proxyUrl: p.url || '', proxyUser: p.user || '', proxyPass: '', proxyHasPass: !!p.hasPass,
    proxyBypass: p.bypass || '',
    logins: (s.siteLogins || []).map((l) => ({ host: l.host || '', user: l.user || '', pass: '', hasPass: !!l.hasPass })),
    hlsToMp4: !!s.hlsToMp4, ytdlpPath: s.ytdlpPath || '', ffmpegPath: s.ffmpegPath || '',
    ...torrentForm(s.torrent || {}),
  };
}

function torrentForm(tr) {
  return {
    btPort: String(tr.port || 0), btDht: tr.dht !== false, btPex: tr.pex !== false, btLsd: tr.lsd !== false, btUpnp: !!tr.upnp,
    btEncryption: tr.encryption || 'prefer', btSeed: tr.seed || 'ratio',
    btSeedRatio: String(tr.seedRatio ?? 1), btSeedMinutes: String(tr.seedMinutes ?? 60),
    btMetadataSec: String(tr.metadataSec ?? 180),
  };
}

// Form values -> a whole settings record built on base (fields the form does
// not show are kept), numbers by the program's bounds. A typed password
// replaces the stored one; an empty one with hasPass set keeps it.
export function fromForm(f, base, bounds) {
  const num = (key, v) => boundedInt(v, boundsOf(bounds, key));
  const s = deepCopy(base || {});
  Object.assign(s, {
    language: f.language, theme: f.theme, uiBrowser: f.uiBrowser || 'auto',
    autostart: !!f.autostart, resumeOnStart: !!f.resumeOnStart, completeDialog: !!f.completeDialog,
    notify: !!f.notify, clipboard: !!f.clipboard,
    defaultDir: String(f.defaultDir || '').trim(),
    maxConns: num('maxConns', f.maxConns),
    maxRetries: num('maxRetries', f.maxRetries),
    idleTimeoutSec: num('idleTimeoutSec', f.idleTimeoutSec),
    autoRetry: !!f.autoRetry, serverTime: !!f.serverTime,
    userAgent: String(f.userAgent || '').trim(),
    caFile: String(f.caFile || '').trim(),
    hlsToMp4: !!f.hlsToMp4, ytdlpPath: String(f.ytdlpPath || '').trim(), ffmpegPath: String(f.ffmpegPath || '').trim(),
  });
  s.capture = {
    ...(s.capture || {}),
    enabled: !!f.captureOn, dialog: !!f.captureDialog, media: !!f.captureMedia,
    exts: parseExts(f.exts), minKB: num('capture.minKB', f.minKB), skipHosts: parseHosts(f.skipHosts),
  };
  s.torrent = {
    ...(s.torrent || {}),
    port: num('torrent.port', f.btPort), dht: !!f.btDht, pex: !!f.btPex, lsd: !!f.btLsd, upnp: !!f.btUpnp,
    encryption: f.btEncryption || 'prefer', seed: f.btSeed || 'ratio',
    seedRatio: boundedNumber(f.btSeedRatio, boundsOf(bounds, 'torrent.seedRatio')),
    seedMinutes: num('torrent.seedMinutes', f.btSeedMinutes),
    metadataSec: num('torrent.metadataSec', f.btMetadataSec),
  };
  const oldCats = new Map((s.categories || []).map((c) => [c.id, c]));
  s.categories = (f.categories || []).map((c) => ({
    ...(oldCats.get(c.id) || {}), id: c.id, name: c.name,
    exts: c.id === 'general' ? [] : parseExts(c.exts), dir: String(c.dir || '').trim(),
  }));
  const typed = String(f.proxyPass || '');
  s.proxy = {
    ...(s.proxy || {}),
    mode: f.proxyMode, url: String(f.proxyUrl || '').trim(), user: String(f.proxyUser || '').trim(),
    pass: typed, hasPass: typed ? false : !!f.proxyHasPass, bypass: String(f.proxyBypass || '').trim(),
  };
  s.siteLogins = (f.logins || []).map((l) => {
    const p = String(l.pass || '');
    return { host: String(l.host || '').trim().toLowerCase(), user: String(l.user || '').trim(), pass: p, hasPass: p ? false : !!l.hasPass };
  }).filter((l) => l.host || l.user);
  return s;
}

// --- queue schedule ------------------------------------------------------------

export const ALL_DAYS = [0, 1, 2, 3, 4, 5, 6];

// The ticked weekdays of a schedule: an empty list means every day.
export function tickedDays(sched) {
  const d = (sched && sched.days) || [];
  return d.length ? ALL_DAYS.filter((x) => d.includes(x)) : ALL_DAYS.slice();
}

// Ticks or unticks one weekday and returns the new schedule. Every day ticked
// is stored as the empty list; unticking the last day also means every day,
// so the schedule is switched off instead.
export function toggleDay(sched, day, on) {
  const s = { ...sched };
  const set = new Set(tickedDays(sched));
  if (on) set.add(day); else set.delete(day);
  if (set.size === 0) {
    s.days = [];
    s.enabled = false;
  } else if (set.size === 7) {
    s.days = [];
  } else {
    s.days = ALL_DAYS.filter((x) => set.has(x));
  }
  return s;
}

export const isMainQueue = (q) => !!q && q.id === 'main';

// A new queue: the engine assigns the ID.
export function newQueue(name) {
  return {
    id: '', name, maxActive: 2,
    schedule: { enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00' },
    onDone: '',
  };
}

export function validHHMM(s) {
  return /^([01]\d|2[0-3]):[0-5]\d$/.test(String(s || ''));
}

// A time as typed ("7", "7:5", "0730", "7.30", "23h05") in the HH:MM form
// of 24 hours; '' when it is not a time.
export function normTime(text) {
  const s = String(text || '').trim();
  let m = /^(\d{1,2})(?:[:.hH](\d{1,2}))?$/.exec(s);
  if (!m) m = /^(\d{2})(\d{2})$/.exec(s);
  if (!m) return '';
  const hh = Number(m[1]);
  const mm = m[2] === undefined ? 0 : Number(m[2]);
  if (hh > 23 || mm > 59) return '';
  return String(hh).padStart(2, '0') + ':' + String(mm).padStart(2, '0');
}

// The files tab: a queue's unfinished, non-pending downloads by queue
// position, then creation.
export function queueFiles(items, queueId) {
  const out = [];
  for (const v of items) {
    if (!v || v.pending || v.status === 'completed') continue;
    if ((v.queue || '') !== queueId) continue;
    out.push(v);
  }
  out.sort((a, b) => ((a.qpos || 0) - (b.qpos || 0)) || ((a.created || 0) - (b.created || 0)));
  return out;
}

// IDs with the one at index i moved by dir (-1 up, +1 down); null when it
// cannot move.
export function moved(ids, i, dir) {
  const j = i + dir;
  if (i < 0 || i >= ids.length || j < 0 || j >= ids.length) return null;
  const out = ids.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

// --- batch preview ------------------------------------------------------------

export const PREVIEW_MAX = 1500;
export const CHIP_MAX = 10;

// The lower-case extension of the address path's last element, '' when none.
export function urlExt(u) {
  let p = '';
  try { p = new URL(u).pathname; } catch { p = String(u || '').split(/[?#]/)[0]; }
  const last = p.split('/').pop() || '';
  const dot = last.lastIndexOf('.');
  if (dot <= 0 || dot === last.length - 1) return '';
  const e = last.slice(dot + 1).toLowerCase();
  return /^[a-z0-9]{1,10}$/.test(e) ? e : '';
}

// The part of the list shown in the preview and how many are left out.
export function previewSlice(urls, max = PREVIEW_MAX) {
  const list = urls || [];
  return { shown: list.slice(0, max), rest: Math.max(0, list.length - max) };
}

// The ten most frequent extensions, by count (ties by name).
export function extChips(urls, max = CHIP_MAX) {
  const n = new Map();
  for (const u of urls || []) {
    const e = urlExt(u);
    n.set(e, (n.get(e) || 0) + 1);
  }
  return [...n.entries()].sort((a, b) => (b[1] - a[1]) || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .slice(0, max).map(([ext, count]) => ({ ext, count }));
}

// --- statistics chart -----------------------------------------------------------

export const BAR_MIN_PCT = 1.5;

// Bar heights in percent of the tallest day; a day with data is at least
// 1.5% high. peak is the index of the tallest day (-1 when all are empty).
export function chartBars(days) {
  const list = days || [];
  let max = 0;
  let peak = -1;
  list.forEach((d, i) => { const b = Number(d.bytes) || 0; if (b > max) { max = b; peak = i; } });
  const bars = list.map((d) => {
    const b = Number(d.bytes) || 0;
    if (b <= 0 || max <= 0) return 0;
    return Math.max(BAR_MIN_PCT, (b / max) * 100);
  });
  return { bars, peak, max };
}

// Days with data, newest first, for the table view.
export function tableDays(days) {
  return (days || []).filter((d) => (Number(d.bytes) || 0) > 0 || (Number(d.files) || 0) > 0).slice().reverse();
}

// The local calendar day (yyyy-mm-dd) of a time in milliseconds; '' when
// there is none.
export function dayOfMs(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  const d = new Date(n);
  const p = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function sumDays(days) {
  let bytes = 0;
  let files = 0;
  for (const d of days || []) { bytes += Number(d.bytes) || 0; files += Number(d.files) || 0; }
  return { bytes, files };
}

// The paired extension origin, cut to 28 characters.
// The extension ID of an origin ("chrome-extension://ID"): the text after
// "://" without slashes around it; "" without "://".
export function extensionId(origin) {
  const v = String(origin || '');
  const at = v.indexOf('://');
  return at < 0 ? '' : v.slice(at + 3).replace(/^\/+|\/+$/g, '');
}

// The start of an extension's ID, enough to tell two paired ones apart.
export function idStart(origin, n = 12) {
  const id = extensionId(origin);
  return id.length > n ? id.slice(0, n) + '…' : id;
}

export function shortOrigin(s, n = 28) {
  const v = String(s || '');
  return v.length > n ? v.slice(0, n - 1) + '…' : v;
}
