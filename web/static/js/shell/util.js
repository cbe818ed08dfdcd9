// Small helpers shared by every screen. Nothing here touches the document at
// import time, so the pure helpers can be used from node as well.

const SVG_NS = 'http://www.w3.org/2000/svg';

// h('div', {class: 'x', onclick: fn}, 'text', child, [more]) builds an element.
// Strings always become text nodes; markup is never parsed.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  append(el, children);
  return el;
}

export function svgEl(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  if (attrs) for (const [k, v] of Object.entries(attrs)) {
    if (v !== undefined && v !== null && v !== false) el.setAttribute(k, String(v));
  }
  append(el, children);
  return el;
}

function setAttrs(el, attrs) {
  if (!attrs) return;
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2), v);
    } else if (k === 'class') {
      el.className = Array.isArray(v) ? v.filter(Boolean).join(' ') : v;
    } else if (k === 'style' && typeof v === 'object') {
      // CSSOM assignment is allowed by the page's content policy; style
      // attributes in markup are not.
      for (const [p, pv] of Object.entries(v)) el.style.setProperty(p, pv);
    } else if (k === 'dataset') {
      for (const [p, pv] of Object.entries(v)) el.dataset[p] = pv;
    } else if (k === 'value' || k === 'checked' || k === 'disabled' || k === 'selected' ||
               k === 'readOnly' || k === 'multiple' || k === 'hidden') {
      el[k] = v;
    } else if (k === 'text') {
      el.textContent = String(v);
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
}

export function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (typeof c === 'string' || typeof c === 'number') el.appendChild(document.createTextNode(String(c)));
    else el.appendChild(c);
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function setText(el, text) {
  const s = text === undefined || text === null ? '' : String(text);
  if (el.textContent !== s) el.textContent = s;
}

// --- addresses -------------------------------------------------------------

// Magnet links too: a torrent without an address of its own.
const URL_RE = /^(?:(?:https?|ftp):\/\/|magnet:\?)\S+$/i;
const URL_FIND_RE = /(?:(?:https?|ftp):\/\/|magnet:\?)\S+/gi;
const HOST_RE = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+(?::\d{1,5})?(?:[/?#]\S*)?$/i;

export function isUrl(s) {
  return typeof s === 'string' && URL_RE.test(s.trim());
}

// Every address in a text, in order.
export function findUrls(text) {
  if (typeof text !== 'string') return [];
  return text.match(URL_FIND_RE) || [];
}

// Addresses of a dropped or imported link list: one per line, "#" lines skipped.
export function urlLines(text) {
  if (typeof text !== 'string') return [];
  const out = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    if (URL_RE.test(line)) out.push(line);
  }
  return out;
}

// An IP address or localhost with a port: a local or test server, which
// speaks plain HTTP far more often than TLS.
const LOCAL_PORT_RE = /^(?:localhost|\d{1,3}(?:\.\d{1,3}){3}|\[[0-9a-f:.]+\]):\d{1,5}(?:[/?#]\S*)?$/i;

// The add dialog accepts a bare host name ("example.com/file.zip") and puts
// https:// in front (http:// for an IP address or localhost with a port).
// Anything else that is not an address gives ''.
export function normalizeUrl(text) {
  const s = (text || '').trim();
  if (!s) return '';
  if (URL_RE.test(s)) return s;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) return '';
  if (LOCAL_PORT_RE.test(s)) return 'http://' + s;
  if (HOST_RE.test(s)) return 'https://' + s;
  return '';
}

// A folder typed by the user must be a full path. Wrapping double quotes are
// dropped. Returns '' when the text is not usable.
export function typedFolder(text) {
  let s = (text || '').trim();
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) s = s.slice(1, -1).trim();
  if (!s) return '';
  if (s.startsWith('/') || s.startsWith('~')) return s;
  if (/^[a-zA-Z]:[\\/]/.test(s) || s.startsWith('\\\\')) return s;
  return '';
}

// File name shown for an address: the last path element, decoded.
export function nameFromUrl(u) {
  try {
    const p = new URL(u).pathname;
    const last = p.split('/').filter(Boolean).pop() || '';
    try { return decodeURIComponent(last); } catch { return last; }
  } catch { return ''; }
}

// base64url (no padding needed) to UTF-8 text; '' when it cannot be decoded.
export function b64urlDecode(s) {
  try {
    let b = String(s || '').replace(/-/g, '+').replace(/_/g, '/');
    while (b.length % 4) b += '=';
    const bin = atob(b);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch { return ''; }
}

export function randomHex(bytes) {
  const a = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(a);
  return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function debounce(fn, ms) {
  let timer = 0;
  const d = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
  d.cancel = () => clearTimeout(timer);
  return d;
}

// --- download status helpers ------------------------------------------------

export function isActive(status) {
  return status === 'connecting' || status === 'downloading' || status === 'finishing';
}

export function canResume(v) {
  return !!v && v.status !== 'completed' && !isActive(v.status);
}

const PLAYABLE_EXTS = ['mp4', 'm4v', 'webm', 'mkv', 'mov', 'ogv', 'mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'flac', 'wav'];

// A video or sound download the player can open while it comes: a stream,
// or a file of a type browsers play (by name or category).
export function canPlay(v) {
  if (!v || v.pending) return false;
  if (v.kind === 'hls' || v.kind === 'dash') return true;
  if (v.kind === 'ytdlp') return v.status === 'completed';
  if (v.kind === 'torrent') return false;  // many files: no one stream to open
  const m = /\.([a-z0-9]+)$/i.exec(v.fileName || '');
  if (m && PLAYABLE_EXTS.includes(m[1].toLowerCase())) return true;
  return v.category === 'video' || v.category === 'music';
}

// A seeding torrent stops sharing; it stays completed.
export function isSeeding(v) {
  return !!v && v.status === 'completed' && !!(v.torrent && v.torrent.seeding);
}

export function canStop(v) {
  return !!v && (isActive(v.status) || v.status === 'queued' || (v.status === 'error' && v.retryAt > 0) || isSeeding(v));
}

// Time a download has spent running: the finished runs, plus the current
// one while it runs (nowMs on the engine's clock).
export function elapsedMs(v, nowMs) {
  let ms = (v && v.activeMs) || 0;
  if (v && isActive(v.status) && v.lastTry > 0) ms += Math.max(0, nowMs - v.lastTry);
  return ms;
}

// Average speed in bytes per second: the engine's figure once completed,
// else what was received over the time spent (0 under one second).
export function averageSpeed(v, nowMs) {
  if (!v) return 0;
  if (v.status === 'completed' && v.avgSpeed > 0) return v.avgSpeed;
  const ms = elapsedMs(v, nowMs);
  return ms >= 1000 ? Math.round(((v.done || 0) * 1000) / ms) : 0;
}

// --- local storage ------------------------------------------------------------

function storage() {
  try { return globalThis.localStorage || null; } catch { return null; }
}

export function storeGet(key) {
  try { const s = storage(); return s ? s.getItem(key) : null; } catch { return null; }
}

export function storeSet(key, value) {
  try {
    const s = storage();
    if (!s) return false;
    if (value === null || value === undefined) s.removeItem(key); else s.setItem(key, String(value));
    return true;
  } catch { return false; }
}

const PREF_KEY = 'vtl_ui';
const PREF_DEFAULT = { filter: { type: 'all' }, sort: { col: 'created', dir: -1 }, theme: '', noSidebar: false };

export function loadPrefs() {
  let p = {};
  try { p = JSON.parse(storeGet(PREF_KEY) || '{}') || {}; } catch { p = {}; }
  const out = { ...PREF_DEFAULT, ...p };
  if (!out.filter || typeof out.filter.type !== 'string') out.filter = { type: 'all' };
  if (!out.sort || typeof out.sort.col !== 'string' || (out.sort.dir !== 1 && out.sort.dir !== -1)) out.sort = { col: 'created', dir: -1 };
  return out;
}

export function savePrefs(p) {
  storeSet(PREF_KEY, JSON.stringify({ filter: p.filter, sort: p.sort, theme: p.theme || '', noSidebar: !!p.noSidebar }));
}

// --- clipboard ----------------------------------------------------------------

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older engines or a window without focus: fall back to a hidden field.
    try {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.className = 'offscreen';
      document.body.appendChild(ta);
      ta.select();
      const ok = document.execCommand('copy');
      ta.remove();
      return ok;
    } catch { return false; }
  }
}

export function saveTextFile(name, text) {
  const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
}

export function isTypingTarget(el) {
  if (!el || !el.tagName) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

// --- theme --------------------------------------------------------------------

// The local preference wins over the setting; "auto" follows the browser.
export function effectiveTheme(pref, setting, prefersDark) {
  const v = pref || setting || 'light';
  if (v === 'dark' || v === 'light') return v;
  return prefersDark ? 'dark' : 'light';
}

export function applyTheme(settingTheme) {
  if (typeof document === 'undefined') return 'light';
  const dark = !!(globalThis.matchMedia && globalThis.matchMedia('(prefers-color-scheme: dark)').matches);
  const th = effectiveTheme(loadPrefs().theme, settingTheme, dark);
  document.documentElement.dataset.theme = th;
  return th;
}
